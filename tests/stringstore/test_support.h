#pragma once
// Shared fixtures of the string storage tests: a temporary directory, a file
// layer that records what it changes and fails on request, and JSON helpers.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stringstore/error_object.h"
#include "stringstore/file_layer.h"

namespace quorvi::stringstore::testing {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stringstore-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class Op { kWrite, kRemoveFile, kRemoveTree, kCreateDirectories, kCopyTree, kSetBackup, kRead };

inline const char* opName(Op op) {
  switch (op) {
    case Op::kWrite: return "write";
    case Op::kRemoveFile: return "remove";
    case Op::kRemoveTree: return "removeTree";
    case Op::kCreateDirectories: return "mkdir";
    case Op::kCopyTree: return "copy";
    case Op::kSetBackup: return "backup";
    case Op::kRead: return "read";
  }
  return "?";
}

// The real file layer, plus: every change is recorded as "<op> <file name>", and
// an operation on a path whose file name matches a fault fails with its errno
// and the description "injected: <errno text>" (an empty name matches every
// path) without touching the disk.
class FaultyFileLayer final : public FileLayer {
 public:
  struct Fault {
    Op op;
    std::string fileName;
    int error;
  };

  void failOn(Op op, std::string fileName, int error) { faults_.push_back({op, std::move(fileName), error}); }
  void clearFaults() { faults_.clear(); }
  [[nodiscard]] const std::vector<std::string>& changes() const { return changes_; }
  void clearChanges() { changes_.clear(); }
  [[nodiscard]] int reads() const { return reads_; }

  FileStatus writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) override {
    if (auto f = fault(Op::kWrite, target)) return *f;
    record(Op::kWrite, target);
    return base_.writeFileAtomically(target, bytes);
  }
  FileContent readFile(const std::filesystem::path& path) override {
    ++reads_;
    if (auto f = fault(Op::kRead, path)) return FileContent{*f, {}};
    return base_.readFile(path);
  }
  FileStatus removeFile(const std::filesystem::path& path) override {
    if (auto f = fault(Op::kRemoveFile, path)) return *f;
    record(Op::kRemoveFile, path);
    return base_.removeFile(path);
  }
  FileStatus removeTree(const std::filesystem::path& path) override {
    if (auto f = fault(Op::kRemoveTree, path)) return *f;
    record(Op::kRemoveTree, path);
    return base_.removeTree(path);
  }
  FileStatus createDirectories(const std::filesystem::path& path) override {
    if (auto f = fault(Op::kCreateDirectories, path)) return *f;
    record(Op::kCreateDirectories, path);
    return base_.createDirectories(path);
  }
  FileStatus copyTree(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto f = fault(Op::kCopyTree, to)) return *f;
    record(Op::kCopyTree, to);
    return base_.copyTree(from, to);
  }
  FileStatus setBackupExclusion(const std::filesystem::path& path, bool exclude) override {
    if (auto f = fault(Op::kSetBackup, path)) return *f;
    record(Op::kSetBackup, path);
    return base_.setBackupExclusion(path, exclude);
  }
  bool isDirectory(const std::filesystem::path& path) override { return base_.isDirectory(path); }
  std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path) override {
    return base_.modificationTime(path);
  }

 private:
  std::optional<FileStatus> fault(Op op, const std::filesystem::path& path) const {
    for (const Fault& f : faults_) {
      if (f.op == op && (f.fileName.empty() || path.filename() == f.fileName)) {
        return FileStatus::failure(f.error, std::string("injected: ") + std::strerror(f.error));
      }
    }
    return std::nullopt;
  }
  void record(Op op, const std::filesystem::path& path) {
    changes_.push_back(std::string(opName(op)) + " " + path.filename().string());
  }

  PosixFileLayer base_;
  std::vector<Fault> faults_;
  std::vector<std::string> changes_;
  int reads_ = 0;
};

// Parses JSON written in a test; fails the test on bad input.
inline rapidjson::Document json(std::string_view text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  EXPECT_FALSE(document.HasParseError()) << "bad test JSON: " << text;
  return document;
}

inline std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFileText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace quorvi::stringstore::testing
