/*
 * Builds and reads Status messages. IoError formats the failing call, the path and the strerror
 * text, for example "fail to open [p], No such file or directory". withContext prefixes a message
 * while keeping the code and the error number.
 */
#include "kvstore/status.h"

#include <cstring>

namespace quorvi::kvstore {

Status Status::IoError(std::string_view call, std::string_view path, int error) {
  std::string message = "fail to ";
  message.append(call);
  message.append(" [");
  message.append(path);
  message.append("], ");
  message.append(std::strerror(error));
  return Status(Code::kIoError, error, std::move(message));
}

const std::string& Status::message() const {
  // A static empty string lets an OK status, which has no state, still return a reference.
  static const std::string kNone;
  return state_ ? state_->message : kNone;
}

Status Status::withContext(std::string_view context) const {
  // An OK status stays OK and gains no context.
  if (ok()) return Status();
  std::string message(context);
  message.append(": ");
  message.append(state_->message);
  return Status(state_->code, state_->error, std::move(message));
}

}  // namespace quorvi::kvstore
