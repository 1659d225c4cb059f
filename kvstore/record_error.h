#pragma once
// The one error type raised by RecordReader and RecordWriter. The store's
// operations catch it, log its message at error level and report failure.

#include <stdexcept>
#include <string>

namespace quorvi::kvstore {

class RecordError : public std::runtime_error {
 public:
  explicit RecordError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorvi::kvstore
