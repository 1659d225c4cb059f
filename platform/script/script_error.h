#pragma once
// The error type that crosses between script and native code.
//
// Thrown by Runtime calls that run script code (evaluate, call, construct) when the
// script throws; it carries the thrown error's name, message, location and stack.
// Host functions throw it (or any std::exception) to raise a script error: the
// binding turns it into an Error object with the message, or rethrows the original
// script exception when the ScriptError came from a script call on the same runtime.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvi::script {

class ScriptError : public std::runtime_error {
 public:
  // An error raised by native code; becomes `new Error(message)` in script.
  explicit ScriptError(const std::string& message);
  // An error thrown by script code. `name` is the error's name ("TypeError"), empty
  // when a value that is not an Error was thrown.
  ScriptError(std::string name, std::string message, std::string location, std::string stack,
              std::uint64_t exceptionSerial);

  // The error's message property (or the thrown value as text).
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // "file:line:column" where the engine placed the error (the column left out
  // when the engine gives none), or empty.
  [[nodiscard]] const std::string& location() const { return location_; }
  // The script stack at the throw, one frame per line, or empty.
  [[nodiscard]] const std::string& stack() const { return stack_; }
  // Everything above in one text, as a command-line tool prints it.
  [[nodiscard]] std::string describe() const;

  // Identifies the script exception this error was made from; 0 for native errors.
  [[nodiscard]] std::uint64_t exceptionSerial() const { return exceptionSerial_; }

 private:
  std::string name_;
  std::string message_;
  std::string location_;
  std::string stack_;
  std::uint64_t exceptionSerial_ = 0;
};

}  // namespace quorvi::script
