#pragma once

// What the parser tells a person: the `help` command and the -h/--help
// flags, suggestions for a mistyped command, and the quoting those texts
// use. The help and usage texts themselves are Command::HelpText and
// Command::UsageText.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

struct Command;

// Adds the `help [command]` command under root.
void AddHelpCommand(Command& root);
// Gives cmd and every command under it a -h/--help flag.
void AddHelpFlags(Command& cmd);

// The whole message for a first word that names no command under root,
// with the commands whose names are close to it.
std::string UnknownCommandText(Command& root, std::string_view word);

// Case-insensitive (ASCII) Levenshtein distance.
int EditDistance(std::string_view a, std::string_view b);

// A word list in square brackets, each word back-quoted when it can be ("%#q").
std::string QuoteList(const std::vector<std::string>& words);

}  // namespace korvane::cli
