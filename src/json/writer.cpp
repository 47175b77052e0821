/*
 * Turns a Value into JSON text by appending to one string that is passed down through the calls.
 * WriteTo chooses the form from the type held and recurses for array elements directly and for
 * object members through WriteObject. Member names and text values share one escaping routine, and
 * numbers are laid out from their shortest digits. The appending functions do not clear the
 * string, so a caller can put its own text around their output.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/hex.hpp"
#include "core/unicode.hpp"
#include "json/json.hpp"

namespace korvane::json {

namespace {

// For each ASCII byte: 0 when it is written as is, otherwise the letter of
// its short escape, or 'u' for the \u00XX form. "<", ">" and "&" are escaped
// so a body can be embedded in HTML without surprises.
constexpr auto kAsciiEscape = [] {
  std::array<char, 128> t{};
  // Must come before the short escapes, which overwrite some of these entries.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

void AppendEscape(std::string& out, unsigned char c) {
  char e = kAsciiEscape[c];
  if (e != 'u') {
    out.push_back('\\');
    out.push_back(e);
    return;
  }
  out += "\\u00";
  AppendHex(out, c, 2);
}

void AppendExponent(std::string& out, int exp) {
  out.push_back(exp < 0 ? '-' : '+');
  // A double's decimal exponent has at most three digits, so the buffer cannot run out.
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, std::abs(exp));
  out.append(buf, res.ptr);
}

void WriteObject(std::string& out, const Object& o) {
  out.push_back('{');
  // Strictly ascending names rule out both disorder and repeats, so such an object is written
  // directly, without the pointer list and the sort.
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < o.size(); ++i) {
    if (!(o[i - 1].first < o[i].first)) {
      strictly_sorted = false;
      break;
    }
  }
  bool first = true;
  auto member = [&](const Member& m) {
    // The comma depends on what was written, not on an index, because the sorted path skips
    // members.
    if (!first) out.push_back(',');
    first = false;
    AppendStringLiteral(out, m.first);
    out.push_back(':');
    WriteTo(out, m.second);
  };
  if (strictly_sorted) {
    for (const Member& m : o) member(m);
  } else {
    // Repeated names stay in document order (pointers into the object grow
    // with it), so the last one of each run is the member that wins.
    std::vector<const Member*> order;
    order.reserve(o.size());
    for (const Member& m : o) order.push_back(&m);
    std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) {
      const int c = a->first.compare(b->first);
      // std::sort is not stable, so the address has to break ties between equal names.
      return c < 0 || (c == 0 && a < b);
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
      // With "b":1, "a":2, "b":3 the order is a, b (1), b (3); the first b is skipped and the
      // result is {"a":2,"b":3}.
      if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
      member(*order[i]);
    }
  }
  out.push_back('}');
}

}  // namespace

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero would otherwise fall below 1e-6 and take the exponent form. Since -0 equals 0, only
  // signbit can tell them apart.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from to_chars; only the layout is ours.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t epos = s.find('e');
  const std::string_view mantissa = s.substr(0, epos);
  int exp = 0;
  std::string_view exp_text = s.substr(epos + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
  // and above.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const double mag = std::fabs(d);
  if (mag < 1e-6 || mag >= 1e21) {
    out.append(mantissa);
    out.push_back('e');
    AppendExponent(out, exp);
    return;
  }
  // A shortest double has at most 17 digits, so they fit. The decimal point belongs after the
  // first exp + 1 of them.
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // 0.00123 has the digits 123 and exponent -3, so two zeros go between "0." and the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(exp) + 1 >= n) {
    // A whole number: 1500 has the digits 15 and exponent 3, so two zeros bring it to four digits.
    out.append(digits, n);
    out.append(static_cast<std::size_t>(exp) + 1 - n, '0');
  } else {
    // 1234.5 has the digits 12345 and exponent 3, so four of them go before the point.
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, n - int_len);
  }
}

void AppendStringLiteral(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  out.push_back('"');
  // Bytes from start up to i need no change and are copied in one piece when something must be
  // replaced, or at the end.
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kAsciiEscape[c] == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscape(out, c);
      start = ++i;
      continue;
    }
    auto [cp, len] = DecodeUtf8(s.substr(i));
    if (cp < 0) {
      out.append(s.data() + start, i - start);
      out += invalid == InvalidUtf8::kRaw ? "\xEF\xBF\xBD" : "\\ufffd";
      // Moves on by one byte, not by len, so the next byte is judged afresh and may begin a valid
      // character.
      start = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out.append(s.data() + start, i - start);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
    } else {
      i += len;
    }
  }
  // Copies the tail after the last replacement, or the whole text when there was none.
  out.append(s.data() + start, i - start);
  out.push_back('"');
}

void WriteTo(std::string& out, const Value& v) {
  if (const std::string* s = v.AsString()) {
    AppendStringLiteral(out, *s);
  } else if (const double* d = v.AsNumber()) {
    AppendNumber(out, *d);
  } else if (const Object* o = v.AsObject()) {
    WriteObject(out, *o);
  } else if (const Array* a = v.AsArray()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i != 0) out.push_back(',');
      WriteTo(out, (*a)[i]);
    }
    out.push_back(']');
  } else if (const bool* b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else {
    out += "null";
  }
}

std::string Write(const Value& v) {
  std::string out;
  WriteTo(out, v);
  return out;
}

}  // namespace korvane::json
