#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/redact.hpp"

namespace korvane {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute of a log record: a text or an integer.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), text(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), text(v) {}
  Attr(std::string_view k, const char* v) : key(k), text(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view k, T v) : key(k), integer(static_cast<std::int64_t>(v)), is_int(true) {}

  std::string_view key;
  std::string_view text;
  std::int64_t integer = 0;
  bool is_int = false;
};

using Attrs = std::initializer_list<Attr>;

// The structured logger: one "time=... level=... msg=... k=v" line per record,
// written whole with a single write(2) under the logger's lock. The message
// and every text value pass through its Redactor first, so no record shows
// a secret, whoever logs it.
//
// While held (Hold), records are gathered instead and written together, in
// the order they were made, at Release, or once kHeldBytes are waiting or
// the first of them is kHeldFor old. The daemon holds them while its loop
// works and releases them when it waits: the write to the journal, which
// wakes its reader, then follows the request it logged instead of delaying
// it. Each record keeps the time it was made.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd), redactor_(std::make_shared<const Redactor>()) {}
  ~Logger() { Release(); }
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, Attrs attrs = {}) { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) { Log(LogLevel::kError, msg, attrs); }

  void Log(LogLevel level, std::string_view msg, Attrs attrs) {
    if (level < LogLevel::kInfo) return;  // DEBUG costs only this test
    Write(level, msg, attrs);
  }

  // Every record from now on hides these secrets (the URL rule needs none).
  // Set once at start; records written meanwhile on other threads are safe.
  void HideSecrets(Redactor redactor) {
    redactor_.store(std::make_shared<const Redactor>(std::move(redactor)));
  }
  // What the records go through, for text that is cut before it is logged
  // (a cut can split a secret, so hide first, then cut).
  std::shared_ptr<const Redactor> redactor() const { return redactor_.load(); }

  void Hold();
  void Release();  // also when it is destroyed
  static constexpr std::size_t kHeldBytes = 16 * 1024;
  static constexpr long kHeldForNs = 50'000'000;

  // Formats one whole line, line feed included (exposed for tests).
  static std::string FormatLine(const timespec& when, LogLevel level, std::string_view msg,
                                Attrs attrs, const Redactor& redactor = Redactor());

 private:
  void Write(LogLevel level, std::string_view msg, Attrs attrs);

  int fd_;
  std::mutex mu_;  // guards the write, held_, waiting_ and first_held_
  bool held_ = false;
  std::string waiting_;  // records made while held, not written yet
  timespec first_held_{};
  std::atomic<std::shared_ptr<const Redactor>> redactor_;
};

// The process-wide logger on standard output (minimum level INFO).
Logger& logger();

// Appends a text to out as the log format writes it: bare, or quoted with
// escapes when it needs quoting.
void AppendLogText(std::string& out, std::string_view text);
// The local-time stamp of the log format, e.g. 2025-03-01T14:05:09.120+01:00.
void AppendLogTime(std::string& out, const timespec& when);

}  // namespace korvane
