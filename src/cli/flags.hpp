#pragma once

// The flags of a command: their records, the parsing of their values out of
// a command line, and the scan for plain words that dispatch and completion
// do before any value is parsed.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

enum class FlagType { kBool, kString };

// One flag of a command. A flag holds its value itself unless it is bound to
// an outside variable (as `update --version` is to `update_version`).
class Flag {
 public:
  Flag(FlagType type, std::string name, char shorthand, std::string def, std::string usage,
       void* bound);

  FlagType type() const { return type_; }
  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  const std::string& default_value() const { return default_; }
  const std::string& usage() const { return usage_; }
  bool changed() const { return changed_; }

  // Sets the value from its text form; fails with the cause's text.
  bool Set(std::string_view text, std::string* cause);
  // Back to the default, as before any parse.
  void Reset();

  bool BoolValue() const;
  const std::string& StringValue() const;

  // The flag as the help lists it: "-h, --help" or "--version".
  std::string DisplayName() const;

 private:
  bool& BoolRef() { return bound_ ? *static_cast<bool*>(bound_) : bool_; }
  std::string& StringRef() { return bound_ ? *static_cast<std::string*>(bound_) : string_; }

  FlagType type_;
  std::string name_;
  char shorthand_;
  std::string default_;
  std::string usage_;
  void* bound_;
  bool bool_ = false;
  std::string string_;
  bool changed_ = false;
};

// A flag spelt with its type, so a bound variable always has the flag's
// type. shorthand 0 means none; a bound variable receives the value and is
// set to the default at once.
Flag BoolFlag(std::string name, char shorthand, bool def, std::string usage, bool* bound = nullptr);
Flag StringFlag(std::string name, char shorthand, std::string def, std::string usage,
                std::string* bound = nullptr);

// A word of a command line that names flags: "-" and at least one more
// character ("--" included). "" and a lone "-" are plain words.
bool IsFlagWord(std::string_view word);

// Where the plain words of a command line are (neither a flag nor a flag's
// value), found without parsing any value.
struct WordScan {
  std::vector<std::size_t> plain;  // indexes into the words, in order
  bool ended = false;              // "--" ended the flags: every later word is plain
  bool wants_value = false;        // the last word is a flag still waiting for its value
};

class FlagSet {
 public:
  FlagSet() = default;
  // So a command record can list its flags in place.
  FlagSet(std::initializer_list<Flag> flags);

  void Bool(std::string name, char shorthand, bool def, std::string usage, bool* bound = nullptr);
  void String(std::string name, char shorthand, std::string def, std::string usage,
              std::string* bound = nullptr);

  Flag* Lookup(std::string_view name);
  Flag* LookupShorthand(char c);
  bool Empty() const { return flags_.empty(); }
  void ResetAll();
  // Sorted by name, as the help lists them.
  std::vector<const Flag*> Sorted() const;

  // Parses flags among args, flags and positionals in any order; "--" ends
  // the flags. On failure returns false with the parser's message.
  bool Parse(const std::vector<std::string>& args, std::vector<std::string>* positionals,
             std::string* error);

  // The plain words of args as dispatch and completion see them before the
  // flags are parsed: "--" ends the flags; a flag word holding "=" or a
  // group of shorthands ("-abc") carries its own value; "--name" and "-n"
  // take the next word when the flag is not boolean, and an unknown one
  // does when unknown_takes_value.
  WordScan ScanWords(const std::vector<std::string>& args, bool unknown_takes_value);

 private:
  // Owned one by one: a Flag* handed out stays valid as flags are added.
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Text as a double-quoted literal with escapes ("%q"), as the parser's
// messages quote a value.
std::string Quote(std::string_view s);
// One character as a single-quoted literal ("%q" of a character).
std::string QuoteChar(std::string_view utf8_char);

}  // namespace korvane::cli
