#pragma once
// Status: the outcome of a store operation that writes or of one file call.
// Success carries nothing; a failure carries its kind, the errno value when a
// system call failed (0 otherwise) and a message that says what failed and
// where, for example
//   fail to msync [/data/kv/store], Input/output error
//
// A Status converts to bool explicitly (`if (store->setString(k, v))`), true
// when the operation happened.
//
// Thread-safety: a value type; distinct objects may be used from any thread.

#include <string>
#include <string_view>
#include <utility>

namespace quorvi::kvstore {

class Status {
 public:
  enum class Code {
    kOk = 0,
    kIoError,          // a file call failed; errorNumber() says why
    kRefused,          // the store refuses writes (see the message)
    kInvalidArgument,  // the request itself cannot be carried out
    kCorruption,       // bytes that do not decode
  };

  // Success.
  Status() = default;
  [[nodiscard]] static Status OK() { return Status(); }
  // The failure of system call `call` on `path` with errno value `error`:
  // "fail to <call> [<path>], <errno text>".
  [[nodiscard]] static Status IoError(std::string_view call, std::string_view path, int error);
  [[nodiscard]] static Status Refused(std::string message) { return Status(Code::kRefused, 0, std::move(message)); }
  [[nodiscard]] static Status InvalidArgument(std::string message) {
    return Status(Code::kInvalidArgument, 0, std::move(message));
  }
  [[nodiscard]] static Status Corruption(std::string message) {
    return Status(Code::kCorruption, 0, std::move(message));
  }

  [[nodiscard]] bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] Code code() const { return code_; }
  // The errno value of a failed system call; 0 for other failures and success.
  [[nodiscard]] int errorNumber() const { return error_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // "OK" or the message.
  [[nodiscard]] std::string toString() const { return ok() ? std::string("OK") : message_; }

  // The same failure with `context` put in front ("set [key]: ...").
  [[nodiscard]] Status withContext(std::string_view context) const;

 private:
  Status(Code code, int error, std::string message) : code_(code), error_(error), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  int error_ = 0;
  std::string message_;
};

}  // namespace quorvi::kvstore
