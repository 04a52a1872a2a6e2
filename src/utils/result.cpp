/*
 * Builds and searches chains of errors in which each link holds its own message and code and
 * shares ownership of its cause.
 */
#include "utils/result.h"

#include <cstring>

namespace brindlemo {

Error Error::FromErrno(const std::string& message, int err) {
  return FromCode(message, std::error_code(err, std::generic_category()));
}

Error Error::FromCode(const std::string& message, std::error_code code) {
  Error cause(code.message(), code);
  if (message.empty()) return cause;
  return Wrap(message, std::move(cause));
}

Error Error::Errno(int err) {
  std::error_code code(err, std::generic_category());
  return Error(code.message(), code);
}

std::string Error::Text() const {
  if (!cause_) return message_;
  if (message_.empty()) return cause_->Text();
  return message_ + ": " + cause_->Text();
}

Error Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool HasErrno(const Error& e, int err) {
  // FromCode puts the code on the inner link when there is a message, so the whole chain is
  // searched. A zero code converts to false, so err 0 matches nothing.
  return e.Find([err](const Error& link) {
    return link.Code() && link.Code().value() == err &&
           (link.Code().category() == std::generic_category() ||
            link.Code().category() == std::system_category());
  }) != nullptr;
}

}  // namespace brindlemo
