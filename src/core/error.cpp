/*
 * Builds error values whose message is complete when they are made, with causes kept below them as
 * a chain. Wrapping copies the cause's text into the new message, while the errno stays on the
 * error that recorded it and is found by walking the chain.
 */
#include "core/error.hpp"

#include <cstring>

#include "core/text.hpp"

namespace korvane {

Error Error::Wrap(std::string_view context, Error cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message_.size());
  // The text must be taken before the next line moves cause away.
  msg.append(context).append(": ").append(cause.message_);
  return WithCause(std::move(msg), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCause(std::string message, std::shared_ptr<const ErrorDetail> detail,
                       Error cause) {
  Error e = WithCause(std::move(message), std::move(cause));
  e.detail_ = std::move(detail);
  return e;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::FromErrno(std::string_view op, int err) {
  std::string msg;
  msg.append(op).append(": ").append(ErrnoText(err));
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::Canceled() {
  // Built once and shared by every cancellation error.
  static const auto kDetail = std::make_shared<const CanceledDetail>();
  return Error("context canceled", kDetail);
}

int Error::Errno() const {
  // A wrapper's own errno_ is 0, so an ENOENT (2) wrapped twice is found on the third step.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // "Permission denied" becomes "permission denied", to read on after a colon.
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace korvane
