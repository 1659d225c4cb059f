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

Status Status::withContext(std::string_view context) const {
  if (ok()) return *this;
  std::string message(context);
  message.append(": ");
  message.append(message_);
  return Status(code_, error_, std::move(message));
}

}  // namespace quorvi::kvstore
