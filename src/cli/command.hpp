#pragma once

// The program's own small command-line parser: command records with local
// flags and subcommands, dispatch, generated help and usage texts, the
// `help` command, suggestions for mistyped commands and shell completion.

#include <functional>
#include <memory>
#include <ostream>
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
  // shorthand 0 means none. A bound variable receives the value.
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
  std::vector<std::unique_ptr<Flag>> flags_;
};

struct Command;
using Action = std::function<void(Command&, std::vector<std::string>)>;

// One command record. Plain fields so each command file can spell out its
// record with designated initializers.
struct Command {
  std::string use{};  // first word is the name
  std::vector<std::string> aliases{};
  std::string short_help{};
  std::string long_help{};
  std::string example{};
  Action run{};
  bool hidden = false;
  // Hands every argument to the action untouched (the completion helper
  // needs the words exactly as the shell typed them).
  bool disable_flag_parsing = false;

  // -- tree and flags; filled in by registration --
  FlagSet& Flags() { return flags; }
  void AddCommand(Command* child);
  // Adds a child that this command owns (the parser's own commands).
  Command* AddOwnedCommand(std::unique_ptr<Command> child);
  const std::vector<Command*>& Commands() const { return commands; }
  Command* Parent() const { return parent; }
  Command& Root();

  std::string_view Name() const;
  bool HasName(std::string_view word) const;  // name or an alias
  std::string CommandPath() const;            // "korvane update"
  bool Runnable() const { return static_cast<bool>(run); }
  // Shown in help listings and offered by completion.
  bool Listed() const { return !hidden; }
  bool HasListedCommands() const;

  // The usage text (help without the long help) and the full help.
  std::string UsageText();
  std::string HelpText();

  // Where a running action writes; valid only while Run is running.
  std::ostream& Out();
  std::ostream& Err();

  // -- parser state, not part of a record --
  FlagSet flags{};
  std::vector<Command*> commands{};
  std::vector<std::unique_ptr<Command>> owned{};
  Command* parent = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  bool defaults_added = false;
  std::string called_as{};  // the word that chose this command in the last run
};

// Runs one command line (the arguments after the program name) on the tree
// under root, writing to out and err. Returns 1 when the command line is
// rejected, else 0. The parser's own commands (help, completion) and the
// -h/--help flags are added on the first run.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Finds the command named by the leading words of args, skipping flags the
// way dispatch does. Returns the command and the arguments left for it.
struct Found {
  Command* cmd;
  std::vector<std::string> rest;
  std::string unknown;  // first word naming no command under the root
  bool has_unknown = false;
};
Found FindCommand(Command& root, const std::vector<std::string>& args);

// Subcommands whose names are close to word, in registration order.
std::vector<std::string> Suggestions(Command& root, std::string_view word);

// Case-insensitive (ASCII) Levenshtein distance.
int EditDistance(std::string_view a, std::string_view b);

// Text as a double-quoted literal with escapes ("%q").
std::string Quote(std::string_view s);
// One character as a single-quoted literal ("%q" of a character).
std::string QuoteChar(std::string_view utf8_char);
// A word list in square brackets, each word back-quoted when it can be ("%#q").
std::string QuoteList(const std::vector<std::string>& words);

// Adds `completion` with one subcommand per shell and the hidden `__complete`.
void AddCompletionCommands(Command& root);

// Flushes standard output and ends the process: for commands whose exit
// status is not 0.
[[noreturn]] void ExitProcess(int status);

}  // namespace korvane::cli
