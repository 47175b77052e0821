/*
 * Takes a command line to its action: Run resets the tree, FindCommand walks down it by the
 * leading plain words, and the chosen command's flags parse what is left. Values, streams and
 * called_as are stored in the tree itself, so two runs on one tree must not overlap.
 */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "cli/command.hpp"

namespace korvane::cli {

namespace {

// Bound variables and flags keep their values after a run, so without this a second Run would
// start with the first one's flags.
void ResetFlags(Command& cmd) {
  cmd.flags.ResetAll();
  for (Command* c : cmd.commands) ResetFlags(*c);
}

}  // namespace

Found FindCommand(Command& root, const std::vector<std::string>& args) {
  Found f{&root, args, "", false};
  while (!f.cmd->commands.empty() && !f.cmd->disable_flag_parsing) {
    // The first plain word names the next command. A flag not known to be
    // boolean may take the next word.
    const std::vector<std::size_t> plain =
        f.cmd->flags.ScanWords(f.rest, /*unknown_takes_value=*/true).plain;
    // In `--x update` with --x undeclared, "update" counts as its value and no command is found;
    // Run then reports --x as an unknown flag of the root.
    if (plain.empty()) break;
    const std::size_t word = plain.front();
    const std::string& name = f.rest[word];
    Command* next = nullptr;
    for (Command* c : f.cmd->commands) {
      if (c->HasName(name)) {
        next = c;
        break;
      }
    }
    if (next == nullptr) {
      // Only under the root is such a word an error. Deeper down it stays in rest as an argument
      // of the command found so far.
      if (f.cmd->parent == nullptr) {
        f.unknown = name;
        f.has_unknown = true;
      }
      break;
    }
    // Must come before the erase, since name refers to an element of f.rest.
    next->called_as = name;
    f.rest.erase(f.rest.begin() + static_cast<std::ptrdiff_t>(word));
    f.cmd = next;
  }
  return f;
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!root.defaults_added) {
    root.defaults_added = true;
    // Done before FindCommand, so that `help` and `completion` are found on the first run as well.
    AddHelpCommand(root);
    AddCompletionCommands(root);
    AddHelpFlags(root);
  }
  ResetFlags(root);
  root.out = &out;
  root.err = &err;

  Found f = FindCommand(root, args);
  if (f.has_unknown) {
    err << UnknownCommandText(root, f.unknown);
    return 1;
  }

  Command& cmd = *f.cmd;
  if (cmd.disable_flag_parsing) {
    cmd.run(cmd, std::move(f.rest));
    return 0;
  }
  std::vector<std::string> positionals;
  std::string error;
  if (!cmd.flags.Parse(f.rest, &positionals, &error)) {
    err << "Error: " + error + "\n" + cmd.UsageText() + "\n";
    return 1;
  }
  Flag* help = cmd.flags.Lookup("help");
  // Checked only after Parse has succeeded, so a bad flag next to --help still gives the error and
  // 1.
  if ((help != nullptr && help->BoolValue()) || !cmd.Runnable()) {
    out << cmd.HelpText();
    return 0;
  }
  cmd.run(cmd, std::move(positionals));
  return 0;
}

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Static objects are destroyed, but locals of the calling functions are not, so an action must
  // not rely on their destructors.
  std::exit(status);
}

}  // namespace korvane::cli
