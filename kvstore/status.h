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
// Success is one null pointer: making, passing, testing and dropping it cost a
// few instructions, which every call on a store's per-operation path does
// several times. A failure owns its details on the heap.
//
// Thread-safety: a value type; distinct objects may be used from any thread.

#include <memory>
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
  Status() noexcept = default;
  Status(const Status& other) : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
    return *this;
  }
  Status(Status&& other) noexcept = default;
  Status& operator=(Status&& other) noexcept = default;
  ~Status() = default;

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

  [[nodiscard]] bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] Code code() const { return state_ ? state_->code : Code::kOk; }
  // The errno value of a failed system call; 0 for other failures and success.
  [[nodiscard]] int errorNumber() const { return state_ ? state_->error : 0; }
  // The message; empty for success.
  [[nodiscard]] const std::string& message() const;
  // "OK" or the message.
  [[nodiscard]] std::string toString() const { return ok() ? std::string("OK") : state_->message; }

  // The same failure with `context` put in front ("set [key]: ...").
  [[nodiscard]] Status withContext(std::string_view context) const;

 private:
  struct State {
    Code code;
    int error;
    std::string message;
  };

  // `code` is never kOk.
  Status(Code code, int error, std::string message)
      : state_(std::make_unique<State>(State{code, error, std::move(message)})) {}

  std::unique_ptr<State> state_;  // null for success
};

}  // namespace quorvi::kvstore
