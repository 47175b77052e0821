#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// Extra data that a particular kind of error carries (an HTTP status, say).
// A caller finds it anywhere along the cause chain with Error::Find<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// Marks an error as the cancellation of the daemon's token.
class CanceledDetail final : public ErrorDetail {};
// Marks an error as a time limit that ran out.
class DeadlineDetail final : public ErrorDetail {};

// An error value: a message and, optionally, the error it wraps. Messages of
// wrapping errors already contain their cause's message ("context: cause"),
// the cause stays reachable so its kind can still be found.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // "context: <cause message>", keeping cause reachable.
  static Error Wrap(std::string_view context, Error cause);
  // A message of the caller's own making that keeps cause reachable.
  static Error WithCause(std::string message, Error cause);
  // The same, marked with a detail of its own.
  static Error WithCause(std::string message, std::shared_ptr<const ErrorDetail> detail,
                         Error cause);
  // An operating-system error, worded like "open /x: no such file or directory".
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  // An operating-system error without a path: "<op>: <text>".
  static Error FromErrno(std::string_view op, int err);
  // The error of a cancelled token: "context canceled".
  static Error Canceled();

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // errno of the nearest operating-system error in the chain, or 0.
  int Errno() const;

  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }
  template <class T>
  bool Is() const {
    return Find<T>() != nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
// An operation without a value: success, or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Lower-case text of an errno value, as the operating system words it
// ("no such file or directory", "permission denied").
std::string ErrnoText(int err);

}  // namespace korvane
