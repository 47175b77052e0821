#include "incident/rules.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvane {

namespace {

// Raw literals: every backslash here is one backslash of the pattern.
constexpr std::string_view kCasenumberPattern = R"(^(\w)\s+\d+\.\d+\s+(\d{6})\s+(\d+)$)";
constexpr std::string_view kKeywordPattern =
    R"((?i)\b(B|THL|RD|SON(?:STIGES)?|INF)\s*([1-9]|BMA|WASSER(?:NOT)?(?:\s*[1-9])?|FIRST\s*RESPONDER|SICHERHEITSWACHE|HILFE|PSNV(?:\s*\([A-Z]\))?)?\b)";

// Compiled once and never freed: upload tasks may still be matching while the
// process exits, so the patterns must outlive static destruction.
const re2::RE2* casenumber_re = nullptr;
const re2::RE2* keyword_re = nullptr;
std::once_flag patterns_once;

const re2::RE2* Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    // The texts are fixed, so this is a broken build, not bad input.
    std::fprintf(stderr, "korvane: cannot compile pattern %.*s: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    std::abort();
  }
  return re;
}

void EnsurePatterns() {
  std::call_once(patterns_once, [] {
    casenumber_re = Compile(kCasenumberPattern);
    keyword_re = Compile(kKeywordPattern);
  });
}

std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The blanks of the patterns' \s class.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Trims only the blanks of the patterns' \s class: TrimAsciiSpace
// (core/text.hpp) would take a vertical tab too, which \s does not match.
std::string_view TrimPatternSpace(std::string_view s) {
  while (!s.empty() && IsPatternSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsPatternSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Upper-cases what the keyword pattern can match: ASCII letters and, through
// case-insensitive matching, the long s (U+017F), whose upper case is "S".
// The Kelvin sign is already upper case and stays as it is.
void AppendUpper(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == '\xC5' && i + 1 < s.size() && s[i + 1] == '\xBF') {
      out.push_back('S');
      ++i;
    } else {
      out.push_back(c);
    }
  }
}

// Exactly n ASCII digits at s[i...]; advances i.
bool ReadDigits(std::string_view s, std::size_t& i, int n, int& value) {
  if (s.size() - i < static_cast<std::size_t>(n)) return false;
  value = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool ReadChar(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// hh:mm:ss with a one- or two-digit hour, then an optional fraction.
bool ReadTime(std::string_view s, std::size_t& i) {
  int hour = 0, minute = 0, second = 0;
  if (!IsDigit(s, i)) return false;
  hour = s[i++] - '0';
  if (IsDigit(s, i)) hour = hour * 10 + (s[i++] - '0');
  if (!ReadChar(s, i, ':') || !ReadDigits(s, i, 2, minute) || !ReadChar(s, i, ':') ||
      !ReadDigits(s, i, 2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    if (!IsDigit(s, i)) return false;
    while (IsDigit(s, i)) ++i;
  }
  return true;
}

// "Z", or +hh:mm / -hh:mm, up to the end of the text.
bool ReadZone(std::string_view s, std::size_t& i) {
  if (ReadChar(s, i, 'Z')) return true;
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  int hh = 0, mm = 0;
  return ReadDigits(s, i, 2, hh) && ReadChar(s, i, ':') && ReadDigits(s, i, 2, mm) && hh <= 23 &&
         mm <= 59;
}

}  // namespace

void InitIncidentPatterns() { EnsurePatterns(); }

std::string ExtractShortId(std::string_view id) {
  EnsurePatterns();
  re2::StringPiece groups[4];
  if (casenumber_re->Match(re2::StringPiece(id.data(), id.size()), 0, id.size(),
                           re2::RE2::UNANCHORED, groups, 4)) {
    std::string out(View(groups[1]));
    out.append(View(groups[3]));
    return out;
  }
  return std::string(id);
}

std::string ExtractDate(const json::Value* v) {
  const std::string* text = v != nullptr ? v->AsString() : nullptr;
  if (text == nullptr || text->empty()) return {};
  const std::string_view s = *text;
  // Every accepted form starts with the date; only what follows differs:
  // nothing, a zone-less time, or a time with "Z" or an offset.
  std::size_t i = 0;
  int year = 0, month = 0, day = 0;
  if (!ReadDigits(s, i, 4, year) || !ReadChar(s, i, '-') || !ReadDigits(s, i, 2, month) ||
      !ReadChar(s, i, '-') || !ReadDigits(s, i, 2, day)) {
    return {};
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return {};
  if (i != s.size()) {
    if (!ReadChar(s, i, 'T') || !ReadTime(s, i)) return {};
    if (i != s.size() && !ReadZone(s, i)) return {};
    if (i != s.size()) return {};
  }
  return std::string(s.substr(0, 10));
}

std::string BuildIncidentId(std::string_view id, const json::Value* incident_start) {
  std::string out = ExtractShortId(id);
  std::string date = ExtractDate(incident_start);
  if (!date.empty()) {
    out.push_back(' ');
    out.append(date);
  }
  return out;
}

std::string ExtractNormalizedKeywords(std::string_view text) {
  EnsurePatterns();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::vector<std::string> codes;
  std::size_t pos = 0;
  // Matching from pos inside the whole text (not a cut-off copy) lets the
  // boundary test see the character before pos.
  while (pos <= text.size() &&
         keyword_re->Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
    const auto end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;  // an empty match cannot happen; never loop on one

    std::string code;
    AppendUpper(code, View(groups[1]));
    if (code == "SON") code = "SONSTIGES";
    std::string_view sub = TrimPatternSpace(View(groups[2]));
    if (!sub.empty()) {
      code.push_back(' ');
      AppendUpper(code, sub);
    }
    bool seen = false;
    for (const std::string& c : codes) {
      if (c == code) {
        seen = true;
        break;
      }
    }
    if (!seen) codes.push_back(std::move(code));
  }
  std::string out;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (k != 0) out += " / ";
    out += codes[k];
  }
  return out;
}

}  // namespace korvane
