// The JSON reader: one RFC 8259 value, read without recursion so that no
// document, however deeply nested, can exhaust the stack.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hex.hpp"
#include "core/quote.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"

namespace korvane::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

// The offending byte as the error messages show it: taken as a Latin-1
// character and quoted between single quotes, with escapes for the
// unprintable ones.
std::string QuoteByte(unsigned char c) {
  // A byte is shown as the character U+0000..U+00FF of the same value, in
  // single quotes; the double quote needs no escape there.
  if (c == '"') return R"('"')";
  std::string ch;
  AppendUtf8(ch, c);
  return Quote(ch, '\'');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One open array or object while its members are being read.
struct Frame {
  bool is_object;
  Array array;
  Object object;
  std::string key;  // name of the member whose value is being read
};

class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& opts)
      : p_(text.data()), end_(text.data() + text.size()), opts_(opts) {}

  Result<Value> Run();

 private:
  bool AtEnd() const { return p_ == end_; }
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  // Records the error for the byte at p_ (or the end of input) in context.
  bool Bad(const char* context) {
    if (AtEnd()) {
      error_ = kUnexpectedEnd;
    } else {
      error_ = "invalid character " + QuoteByte(static_cast<unsigned char>(*p_)) + " " + context;
    }
    return false;
  }

  bool ReadString(std::string& out);
  bool ReadNumber(Value& out);
  bool ReadLiteral(Value& out);
  bool ReadUnicodeEscape(long& cp);

  const char* p_;
  const char* end_;
  const ParseOptions& opts_;
  std::string error_;
  std::string range_error_;  // first number out of range; reported after syntax
};

// Reads the four hex digits after "\u" (p_ points at the first one).
bool Reader::ReadUnicodeEscape(long& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (AtEnd()) return Bad("");
    int h = HexDigitValue(*p_);
    if (h < 0) return Bad("in \\u hexadecimal character escape");
    cp = cp * 16 + h;
    ++p_;
  }
  return true;
}

// p_ points just after the opening quote.
bool Reader::ReadString(std::string& out) {
  out.clear();
  for (;;) {
    const char* start = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    out.append(start, p_);
    if (AtEnd()) return Bad("");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return Bad("in string literal");
    if (c >= 0x80) {
      auto [cp, len] = DecodeUtf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      if (cp < 0) {
        AppendUtf8(out, kReplacementChar);
      } else {
        out.append(p_, len);
      }
      p_ += len;
      continue;
    }
    // A backslash escape.
    ++p_;
    if (AtEnd()) return Bad("");
    char e = *p_;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++p_;
        long cp;
        if (!ReadUnicodeEscape(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A surrogate counts only as the high half followed directly by
          // an escaped low half; anything else is one replacement character
          // and the following escape is read on its own.
          long low = -1;
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            low = 0;
            for (int i = 2; i < 6 && low >= 0; ++i) {
              int h = HexDigitValue(p_[i]);
              low = h < 0 ? -1 : low * 16 + h;
            }
          }
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          } else {
            cp = kReplacementChar;
          }
        }
        AppendUtf8(out, static_cast<char32_t>(cp));
        continue;  // p_ already points past the escape
      }
      default:
        return Bad("in string escape code");
    }
    ++p_;
  }
}

bool Reader::ReadNumber(Value& out) {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (AtEnd() || !IsDigit(*p_)) return Bad("in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (AtEnd() || !IsDigit(*p_)) return Bad("after decimal point in numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (AtEnd() || !IsDigit(*p_)) return Bad("in exponent of numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as well; only a magnitude beyond the
    // largest double is an error, tiny values read as zero or subnormal.
    std::string copy(start, p_);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if ((d == HUGE_VAL || d == -HUGE_VAL) && !opts_.allow_out_of_range && range_error_.empty()) {
      range_error_ = "number " + copy + " is out of range";
    }
  }
  (void)ptr;
  out = Value(d);
  return true;
}

bool Reader::ReadLiteral(Value& out) {
  std::string_view word;
  switch (*p_) {
    case 't':
      word = "true";
      out = Value(true);
      break;
    case 'f':
      word = "false";
      out = Value(false);
      break;
    default:
      word = "null";
      out = Value();
      break;
  }
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    if (AtEnd() || *p_ != word[i]) {
      std::string context = "in literal ";
      context.append(word).append(" (expecting ").append(QuoteByte(word[i])).append(")");
      return Bad(context.c_str());
    }
  }
  return true;
}

Result<Value> Reader::Run() {
  std::vector<Frame> stack;
  Value done;  // the value just completed
  for (;;) {
    // Read one value; an opening bracket just pushes a frame.
    SkipSpace();
    if (AtEnd()) return Fail(kUnexpectedEnd);
    char c = *p_;
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return Fail("exceeded max depth");
      ++p_;
      stack.push_back(Frame{c == '{', {}, {}, {}});
      SkipSpace();
      if (c == '[') {
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          done = Value(std::move(stack.back().array));
          stack.pop_back();
        } else {
          continue;  // the first element
        }
      } else {
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          done = Value(Object{});
          stack.pop_back();
        } else {
          if (AtEnd() || *p_ != '"') {
            Bad("looking for beginning of object key string");
            return Fail(error_);
          }
          ++p_;
          if (!ReadString(stack.back().key)) return Fail(error_);
          SkipSpace();
          if (AtEnd() || *p_ != ':') {
            Bad("after object key");
            return Fail(error_);
          }
          ++p_;
          continue;  // the first member's value
        }
      }
    } else if (c == '"') {
      ++p_;
      std::string s;
      if (!ReadString(s)) return Fail(error_);
      done = Value(std::move(s));
    } else if (c == '-' || IsDigit(c)) {
      if (!ReadNumber(done)) return Fail(error_);
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!ReadLiteral(done)) return Fail(error_);
    } else {
      Bad("looking for beginning of value");
      return Fail(error_);
    }

    // Hand the completed value to its container; closing brackets complete
    // further values, so this loops until a new value is due or the top
    // level is done.
    for (;;) {
      if (stack.empty()) {
        SkipSpace();
        if (!AtEnd()) {
          Bad("after top-level value");
          return Fail(error_);
        }
        if (!range_error_.empty()) return Fail(range_error_);
        return done;
      }
      Frame& top = stack.back();
      SkipSpace();
      if (top.is_object) {
        top.object.emplace_back(std::move(top.key), std::move(done));
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          SkipSpace();
          if (AtEnd() || *p_ != '"') {
            Bad("looking for beginning of object key string");
            return Fail(error_);
          }
          ++p_;
          if (!ReadString(top.key)) return Fail(error_);
          SkipSpace();
          if (AtEnd() || *p_ != ':') {
            Bad("after object key");
            return Fail(error_);
          }
          ++p_;
          break;
        }
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          done = Value(std::move(top.object));
          stack.pop_back();
          continue;
        }
        Bad("after object key:value pair");
        return Fail(error_);
      }
      top.array.push_back(std::move(done));
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        break;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        done = Value(std::move(top.array));
        stack.pop_back();
        continue;
      }
      Bad("after array element");
      return Fail(error_);
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Parse(text, ParseOptions{}); }

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  Reader reader(text, opts);
  return reader.Run();
}

}  // namespace korvane::json
