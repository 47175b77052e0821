#pragma once

// The program's own small command-line parser: command records with local
// flags and subcommands, and dispatch of a command line through them. This
// header is the parser's whole interface; its parts live by concept:
//   command.cpp     the record and the tree of records
//   flags.hpp/.cpp  flags and the parsing of their values
//   dispatch.cpp    finding the command, running it, exit
//   help.hpp/.cpp   help and usage texts, the `help` command, suggestions
//   completion.cpp  shell completion

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "cli/help.hpp"

namespace korvane::cli {

struct Command;
using Action = std::function<void(Command&, std::vector<std::string>)>;

// One command record. Plain fields so a command table can spell out each
// record with designated initializers.
struct Command {
  std::string use{};  // first word is the name
  std::vector<std::string> aliases{};
  std::string short_help{};
  std::string long_help{};
  std::string example{};
  FlagSet flags{};  // the command's own; -h/--help is added to every command
  Action run{};
  bool hidden = false;
  // Hands every argument to the action untouched (the completion helper
  // needs the words exactly as the shell typed them).
  bool disable_flag_parsing = false;
  // Its plain words are file names: completion leaves them to the shell.
  bool completes_files = false;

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

// Flushes standard output and ends the process: for commands whose exit
// status is not 0.
[[noreturn]] void ExitProcess(int status);

// Adds `completion` with one subcommand per shell and the hidden `__complete`.
void AddCompletionCommands(Command& root);

}  // namespace korvane::cli
