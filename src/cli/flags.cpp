/*
 * Implements flags with their values and two ways of reading a command line. A flag's value lives
 * in the flag or, when it is bound, in a variable elsewhere that the flag overwrites on Reset and
 * Set. FlagSet::Parse sets values and stops at the first error, while ScanWords changes nothing
 * and only tells plain words from flags and their values. Dispatch and completion scan first to
 * find the command, so both functions have to agree on which flags take the next word.
 */
#include "cli/flags.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "core/quote.hpp"
#include "core/unicode.hpp"

namespace korvane::cli {

namespace {

// The first UTF-8 character of s (one byte when it is not valid UTF-8).
std::string_view FirstChar(std::string_view s) {
  auto [cp, len] = DecodeUTF8(s);
  return s.substr(0, cp < 0 ? 1 : len);
}

}  // namespace

std::string Quote(std::string_view s) { return korvane::Quote(s, '"'); }

std::string QuoteChar(std::string_view utf8_char) { return korvane::Quote(utf8_char, '\''); }

Flag::Flag(FlagType type, std::string name, char shorthand, std::string def, std::string usage,
           void* bound)
    : type_(type),
      name_(std::move(name)),
      shorthand_(shorthand),
      default_(std::move(def)),
      usage_(std::move(usage)),
      bound_(bound) {
  // Gives a bound variable its default at once, so that variable must already be constructed when
  // the flag is.
  Reset();
}

// On failure the value and changed_ stay as they were, and only the cause is written. A string
// flag accepts any text, the empty one included.
bool Flag::Set(std::string_view text, std::string* cause) {
  if (type_ == FlagType::kString) {
    StringRef() = std::string(text);
    changed_ = true;
    return true;
  }
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
    BoolRef() = true;
  } else if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
    BoolRef() = false;
  } else {
    *cause = "not a boolean value (use true or false)";
    return false;
  }
  changed_ = true;
  return true;
}

void Flag::Reset() {
  if (type_ == FlagType::kString) {
    StringRef() = default_;
  } else {
    // The default is kept as text for both types; BoolFlag writes exactly "true" or "false", which
    // is what this comparison relies on.
    BoolRef() = default_ == "true";
  }
  changed_ = false;
}

// bound_ carries no type, so ask this only of a kBool flag and StringValue only of a kString one;
// the cast would otherwise read the wrong kind of object.
bool Flag::BoolValue() const { return bound_ ? *static_cast<const bool*>(bound_) : bool_; }

const std::string& Flag::StringValue() const {
  return bound_ ? *static_cast<const std::string*>(bound_) : string_;
}

std::string Flag::DisplayName() const {
  if (shorthand_ == 0) return "--" + name_;
  return std::string("-") + shorthand_ + ", --" + name_;
}

Flag BoolFlag(std::string name, char shorthand, bool def, std::string usage, bool* bound) {
  return Flag(FlagType::kBool, std::move(name), shorthand, def ? "true" : "false", std::move(usage),
              bound);
}

Flag StringFlag(std::string name, char shorthand, std::string def, std::string usage,
                std::string* bound) {
  return Flag(FlagType::kString, std::move(name), shorthand, std::move(def), std::move(usage),
              bound);
}

FlagSet::FlagSet(std::initializer_list<Flag> flags) {
  // Elements of an initializer list are const and have to be copied. Each copy gets its own
  // allocation, so pointers handed out by Lookup stay valid when more flags are added.
  for (const Flag& f : flags) flags_.push_back(std::make_unique<Flag>(f));
}

void FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage, bool* bound) {
  flags_.push_back(
      std::make_unique<Flag>(BoolFlag(std::move(name), shorthand, def, std::move(usage), bound)));
}

void FlagSet::String(std::string name, char shorthand, std::string def, std::string usage,
                     std::string* bound) {
  flags_.push_back(std::make_unique<Flag>(
      StringFlag(std::move(name), shorthand, std::move(def), std::move(usage), bound)));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) {
  // 0 marks a flag without a shorthand, so searching for it would return the first such flag.
  if (c == 0) return nullptr;
  for (auto& f : flags_) {
    if (f->shorthand() == c) return f.get();
  }
  return nullptr;
}

void FlagSet::ResetAll() {
  for (auto& f : flags_) f->Reset();
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::ranges::sort(out, {}, &Flag::name);
  return out;
}

// A lone "-" is a plain word. "--" does count as a flag word, so callers must test for it
// separately.
bool IsFlagWord(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

// Appends plain words to positionals in their order and sets flags as it meets them. After an
// error the flags before it remain set, and it is the reset at the start of the next Run that
// clears them. A flag given twice keeps its last value.
bool FlagSet::Parse(const std::vector<std::string>& args, std::vector<std::string>* positionals,
                    std::string* error) {
  auto set = [&](Flag* flag, std::string_view value) {
    std::string cause;
    if (flag->Set(value, &cause)) return true;
    *error = "invalid argument " + Quote(value) + " for " + Quote(flag->DisplayName()) +
             " flag: " + cause;
    return false;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    if (!IsFlagWord(arg)) {
      positionals->push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after "--" is plain, even words that start with a dash; the "--" itself is
      // dropped.
      positionals->insert(positionals->end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.end());
      return true;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      // Turns away "---x" and "--=x" before the lookup, so they are reported as bad syntax and not
      // as unknown flags.
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        *error = "bad flag syntax: " + arg;
        return false;
      }
      // "--version=v1.2.3" splits into "version" and "v1.2.3". Without the sign eq is npos and the
      // name is the whole body.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = Lookup(name);
      if (flag == nullptr) {
        *error = "unknown flag: --" + std::string(name);
        return false;
      }
      std::string value;
      // An empty value after the sign still counts as given: "--version=" sets an empty string,
      // while "--json=" fails in Set.
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (flag->type() == FlagType::kBool) {
        // A boolean flag does not look at the next word: "--json false" turns json on and leaves
        // "false" as a plain word.
        value = "true";
      } else if (i < args.size()) {
        // Taken whatever it looks like, so a value may start with a dash. The increment keeps the
        // loop from reading it again.
        value = args[i++];
      } else {
        *error = "flag needs an argument: --" + std::string(name);
        return false;
      }
      if (!set(flag, value)) return false;
      continue;
    }
    // One or more shorthands: -h, -hv, -vVALUE, -v VALUE, -v=VALUE.
    std::string_view shorthands = std::string_view(arg).substr(1);
    // Each round handles one letter. With h boolean and v a string, "-hvX" first sets h and leaves
    // "vX", then v takes "X" and the empty rest ends the loop.
    while (!shorthands.empty()) {
      Flag* flag = LookupShorthand(shorthands[0]);
      if (flag == nullptr) {
        *error = "unknown shorthand flag: " + QuoteChar(FirstChar(shorthands)) + " in -" +
                 std::string(shorthands);
        return false;
      }
      std::string value;
      std::string_view rest;
      // This form needs at least one character after the sign. It comes first so that "-v=X" gives
      // "X" and not "=X", and so that a boolean can be given a value, as in "-h=false".
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (flag->type() == FlagType::kBool) {
        value = "true";
        // Only a boolean leaves something in rest, since for the other cases the remainder of the
        // word is the value.
        rest = shorthands.substr(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        *error = "flag needs an argument: " + QuoteChar(FirstChar(shorthands)) + " in -" +
                 std::string(shorthands);
        return false;
      }
      if (!set(flag, value)) return false;
      shorthands = rest;
    }
  }
  return true;
}

// Returns positions, not texts, so that FindCommand can erase exactly the word it used. Unknown
// flags are no error here, and the caller decides whether they take a value. With version a string
// flag, "--version v1 x" gives the single position 2.
WordScan FlagSet::ScanWords(const std::vector<std::string>& args, bool unknown_takes_value) {
  WordScan scan;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Cleared for each word, so it ends up true only if the very last word is a flag still waiting
    // for its value.
    scan.wants_value = false;
    if (scan.ended || !IsFlagWord(w)) {
      scan.plain.push_back(i);
      continue;
    }
    if (w == "--") {
      scan.ended = true;
      continue;
    }
    // The value is part of the word, so the next word is not skipped.
    if (w.find('=') != std::string::npos) continue;
    Flag* flag;
    if (w[1] == '-') {
      flag = Lookup(std::string_view(w).substr(2));
    } else if (w.size() == 2) {
      flag = LookupShorthand(w[1]);
    } else {
      continue;  // -abc: shorthands carry their own values
    }
    // For an unknown flag the caller's choice decides; for a known one its type does, as in Parse.
    if (flag == nullptr ? unknown_takes_value : flag->type() != FlagType::kBool) {
      if (i + 1 < args.size()) {
        // Steps over the value, so it is neither listed as plain nor read as a flag, even when it
        // is "--".
        ++i;
      } else {
        scan.wants_value = true;
      }
    }
  }
  return scan;
}

}  // namespace korvane::cli
