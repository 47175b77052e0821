#include "core/logger.hpp"

#include <unistd.h>

#include <ctime>

#include "core/fd_io.hpp"
#include "core/quote.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"

namespace korvane {

namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// Bytes that a JSON string would have to escape, plus blank and "=", force
// quoting; a lone backslash and DEL do not.
bool AsciiNeedsQuoting(unsigned char b) {
  if (b == '\\') return false;
  return b < 0x20 || b == ' ' || b == '=' || b == '"';
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (AsciiNeedsQuoting(b)) return true;
      ++i;
      continue;
    }
    auto [cp, len] = DecodeUtf8(s.substr(i));
    if (cp < 0 || !IsPrintable(static_cast<char32_t>(cp))) return true;
    i += len;
  }
  return false;
}

// A record's text with its secrets hidden, as the log format writes it.
void AppendHidden(std::string& out, std::string_view text, const Redactor& redactor) {
  if (std::optional<std::string> hidden = redactor.Hide(text)) {
    AppendLogText(out, *hidden);
  } else {
    AppendLogText(out, text);
  }
}

}  // namespace

void AppendLogText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text, '"');
  } else {
    out.append(text);
  }
}

void AppendLogTime(std::string& out, const timespec& when) {
  tm local{};
  time_t secs = when.tv_sec;
  localtime_r(&secs, &local);
  AppendRfc3339(out, local, when.tv_nsec / 1000000);  // truncated, not rounded
}

std::string Logger::FormatLine(const timespec& when, LogLevel level, std::string_view msg,
                               Attrs attrs, const Redactor& redactor) {
  std::string line;
  line.reserve(96 + msg.size() + attrs.size() * 32);
  line += "time=";
  AppendLogTime(line, when);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendHidden(line, msg, redactor);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendLogText(line, a.key);
    line += '=';
    if (a.is_int) {
      line += std::to_string(a.integer);
    } else {
      AppendHidden(line, a.text, redactor);
    }
  }
  line += '\n';
  return line;
}

void Logger::Write(LogLevel level, std::string_view msg, Attrs attrs) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = FormatLine(now, level, msg, attrs, *redactor_.load());
  std::lock_guard lock(mu_);
  // Records from other threads join those held, so the order stays.
  if (held_) {
    if (waiting_.empty()) first_held_ = now;
    waiting_ += line;
    const long held_ns = (now.tv_sec - first_held_.tv_sec) * 1'000'000'000L +
                         (now.tv_nsec - first_held_.tv_nsec);
    if (waiting_.size() < kHeldBytes && held_ns < kHeldForNs) return;
    line.clear();
    line.swap(waiting_);
  }
  // One write per line (or per batch); only a pipe that takes less than all
  // of it (rare) needs a second one to finish. A failure has nowhere left to
  // be reported.
  (void)WriteAll(fd_, line, "log");
}

void Logger::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Logger::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  if (waiting_.empty()) return;
  (void)WriteAll(fd_, waiting_, "log");
  waiting_.clear();
}

Logger& logger() {
  static Logger instance(STDOUT_FILENO);
  return instance;
}

}  // namespace korvane
