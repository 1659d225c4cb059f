/*
 * Forwards every Env call unchanged to a base environment held by pointer. A subclass overrides
 * only the calls it alters, and the others reach the base with the same arguments and return its
 * Status.
 */
#pragma once
// EnvWrapper: an Env that passes every call to another Env. A test or tool
// environment that changes a few calls derives from it and overrides only
// those; the others reach `base` unchanged.
//
// Thread-safety: as the base Env's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvstore/env/env.h"

namespace quorvi::kvstore {

class EnvWrapper : public Env {
 public:
  // The base is not owned. It must outlive the wrapper and must not be null, since every forwarded
  // call dereferences it.
  explicit EnvWrapper(Env* base) : base_(base) {}

  // Lets an override still call the base, for example after adding its own step.
  [[nodiscard]] Env* base() const { return base_; }

  Status open(const std::string& path, bool create, int* fd) override { return base_->open(path, create, fd); }
  Status close(int fd, const std::string& path) override { return base_->close(fd, path); }
  // Arguments are passed in the same order, so the base fills `read` and `buffer` itself.
  Status readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* read) override {
    return base_->readAt(fd, path, offset, buffer, length, read);
  }
  Status writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                 std::size_t length) override {
    return base_->writeAt(fd, path, offset, data, length);
  }
  Status size(int fd, const std::string& path, std::size_t* size) override { return base_->size(fd, path, size); }
  Status truncate(int fd, const std::string& path, std::size_t size) override {
    return base_->truncate(fd, path, size);
  }
  Status allocate(int fd, const std::string& path, std::size_t offset, std::size_t length, bool keepSize) override {
    return base_->allocate(fd, path, offset, length, keepSize);
  }
  Status syncData(int fd, const std::string& path) override { return base_->syncData(fd, path); }
  Status map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) override {
    return base_->map(fd, path, length, hint, address);
  }
  Status unmap(std::uint8_t* address, std::size_t length, const std::string& path) override {
    return base_->unmap(address, length, path);
  }
  Status syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) override {
    return base_->syncMapping(address, length, wait, path);
  }
  Status lock(int fd, const std::string& path, LockRequest request) override {
    return base_->lock(fd, path, request);
  }
  Status rename(const std::string& from, const std::string& to) override { return base_->rename(from, to); }
  Status remove(const std::string& path) override { return base_->remove(path); }
  Status syncFolder(const std::string& folder) override { return base_->syncFolder(folder); }

 private:
  // The pointer is const, so a wrapper forwards to the same base for its whole life.
  Env* const base_;
};

}  // namespace quorvi::kvstore
