#pragma once
// Shared fixtures of the string storage tests: a temporary directory, a file
// layer that records what it changes and fails on request, a storage over both,
// and JSON helpers.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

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
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/support/temp_dir.h"

namespace quorvi::stringstore::testing {

using test_support::TempDir;

enum class Op { kWrite, kRemoveFile, kRemoveTree, kCreateDirectories, kCopyTree, kRename, kSetBackup, kRead };

inline const char* opName(Op op) {
  switch (op) {
    case Op::kWrite: return "write";
    case Op::kRemoveFile: return "remove";
    case Op::kRemoveTree: return "removeTree";
    case Op::kCreateDirectories: return "mkdir";
    case Op::kCopyTree: return "copy";
    case Op::kRename: return "rename";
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
  // A rename fails when a fault names its source; it is recorded as
  // "rename <source> <destination>".
  FileStatus renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto f = fault(Op::kRename, from)) return *f;
    changes_.push_back("rename " + from.filename().string() + " " + to.filename().string());
    return base_.renameDirectory(from, to);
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

// Runs `operation` ("multiGet", "multiSet", "multiMerge", "multiRemove",
// "clear" or "getAllKeys") with the JSON `arguments` and returns the answer as
// JSON; an unknown operation fails the test.
inline std::string runOperation(StringStorage& storage, std::string_view operation,
                                std::string_view arguments = "[]") {
  const rapidjson::Document args = json(arguments);
  rapidjson::Document result;
  if (operation == "multiGet") result = storage.multiGet(args);
  else if (operation == "multiSet") result = storage.multiSet(args);
  else if (operation == "multiMerge") result = storage.multiMerge(args);
  else if (operation == "multiRemove") result = storage.multiRemove(args);
  else if (operation == "clear") result = storage.clear();
  else if (operation == "getAllKeys") result = storage.getAllKeys();
  else ADD_FAILURE() << "unknown operation " << operation;
  return toJson(result);
}

// One storage directory in a temporary folder, with its own shared state and a
// recording file layer; reopen() stands for a later launch of the application.
struct StorageHarness {
  TempDir temp;
  std::filesystem::path dir = temp.path() / "support" / "com.example.app" / kStorageDirectoryName;
  std::shared_ptr<FaultyFileLayer> files = std::make_shared<FaultyFileLayer>();
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  StringStorage storage = open(BackupExclusion::kLeaveAlone);

  // Another instance over the same files and shared state.
  StringStorage open(BackupExclusion backup) {
    StorageOptions options;
    options.directory = dir;
    options.backupExclusion = backup;
    options.files = files;
    options.shared = shared;
    return StringStorage(std::move(options));
  }
  // A new process: fresh shared state and a fresh instance over the same files.
  void reopen() {
    shared = std::make_shared<SharedState>();
    storage = open(BackupExclusion::kLeaveAlone);
  }
  // A second process beside this one: an instance over the same files with its
  // own shared state; `storage` and `shared` stay as they are.
  StringStorage openElsewhere() const {
    return StringStorage({dir, BackupExclusion::kLeaveAlone, files, std::make_shared<SharedState>()});
  }

  std::string run(std::string_view operation, std::string_view arguments = "[]") {
    return runOperation(storage, operation, arguments);
  }
  // The value of one key as multiGet reports it ("null" when not stored).
  std::string get(std::string_view key) {
    rapidjson::Document args(rapidjson::kArrayType);
    args.PushBack(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), args.GetAllocator()),
                  args.GetAllocator());
    const rapidjson::Document result = storage.multiGet(args);
    EXPECT_TRUE(result[0].IsNull()) << toJson(result);
    return toJson(result[1][0][1]);
  }
  std::string manifestText() const { return readFileText(dir / kManifestFileName); }
  bool hasValueFile(std::string_view key) const { return std::filesystem::exists(dir / valueFileName(key)); }
};

}  // namespace quorvi::stringstore::testing
