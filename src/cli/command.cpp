/*
 * Links command records into a tree and works out names, paths and output streams from it. A
 * parent holds its children by raw pointer and each child points back, so a linked record must
 * stay at its address for as long as the tree is used. Streams are kept on the root alone, so a
 * command at any depth writes where Run was told to.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

namespace korvane::cli {

void Command::AddCommand(Command* child) {
  child->parent = this;
  commands.push_back(child);
}

Command* Command::AddOwnedCommand(std::unique_ptr<Command> child) {
  // Taken before the move below, which leaves child empty.
  Command* raw = child.get();
  owned.push_back(std::move(child));
  AddCommand(raw);
  return raw;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent != nullptr) c = c->parent;
  return *c;
}

std::string_view Command::Name() const {
  std::string_view u = use;
  // For a one-word use, find gives npos and substr keeps the whole text; "resend [file...]" gives
  // "resend".
  return u.substr(0, u.find(' '));
}

bool Command::HasName(std::string_view word) const {
  return Name() == word || std::ranges::find(aliases, word) != aliases.end();
}

std::string Command::CommandPath() const {
  // The recursion ends at the root, so the path starts with the program's name.
  if (parent == nullptr) return std::string(Name());
  return parent->CommandPath() + " " + std::string(Name());
}

bool Command::HasListedCommands() const { return std::ranges::any_of(commands, &Command::Listed); }

std::ostream& Command::Out() {
  Command& root = Root();
  return root.out != nullptr ? *root.out : std::cout;
}

std::ostream& Command::Err() {
  Command& root = Root();
  return root.err != nullptr ? *root.err : std::cerr;
}

}  // namespace korvane::cli
