/*
 * Builds the texts the command line shows a person and attaches the help command and flags to the
 * command tree. UsageText assembles the usage section by section, and HelpText puts the
 * description in front of it. RunHelp resolves its words with FindCommand and prints that
 * command's help, or the root's usage when they name nothing. UnknownCommandText draws its
 * suggestions from EditDistance. AddHelpFlags covers just the commands already in the tree, so it
 * has to run after they are added, the one from AddHelpCommand included.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "cli/command.hpp"
#include "core/unicode.hpp"

namespace korvane::cli {

namespace {

// A word can go between back quotes when it holds no back quote, no control
// character other than tab, only valid UTF-8 and no byte order mark.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '`' || b == 0x7F || (b < 0x20 && b != '\t')) return false;
      ++i;
      continue;
    }
    auto [cp, len] = DecodeUTF8(s.substr(i));
    // A negative code point is taken as a failed decode, which sends the word to Quote instead.
    if (cp < 0 || cp == 0xFEFF) return false;
    i += len;
  }
  return true;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Subcommands whose names are close to word, in registration order.
std::vector<std::string> Suggestions(Command& root, std::string_view word) {
  std::vector<std::string> out;
  std::string lower_word = Lower(word);
  for (Command* c : root.commands) {
    if (!c->Listed() || c->Name() == "help") continue;
    std::string lower_name = Lower(c->Name());
    // The prefix test catches short beginnings that the distance misses: "ins" is 4 edits from
    // "install" but still suggests it, while "instal" passes with 1.
    if (EditDistance(lower_name, lower_word) <= 2 || lower_name.starts_with(lower_word)) {
      out.emplace_back(c->Name());
    }
  }
  return out;
}

void AppendFlagUsages(std::string& s, const FlagSet& flags) {
  std::vector<const Flag*> sorted = flags.Sorted();
  std::vector<std::string> columns;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Six spaces take the place of "  -h, ", so the long names line up whether or not a flag has a
    // shorthand.
    std::string col = f->shorthand() != 0 ? std::string("  -") + f->shorthand() + ", --" + f->name()
                                          : "      --" + f->name();
    if (f->type() == FlagType::kString) col += " string";
    width = std::max(width, col.size());
    columns.push_back(std::move(col));
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag* f = sorted[i];
    s += columns[i];
    // The widest column gets 3 spaces after it. Beside "      --version string" (22 characters), "
    // -h, --help" (12) gets 22 - 12 + 3 = 13.
    s.append(width - columns[i].size() + 3, ' ');
    s += f->usage();
    if (f->type() == FlagType::kString && !f->default_value().empty()) {
      s += " (default " + Quote(f->default_value()) + ")";
    }
    s += '\n';
  }
}

void RunHelp(Command& cmd, std::vector<std::string> args) {
  Command& root = cmd.Root();
  Found f = FindCommand(root, args);
  if (f.has_unknown) {
    cmd.Err() << "Unknown help topic " << QuoteList(args) << "\n" << root.UsageText();
    return;
  }
  cmd.Out() << f.cmd->HelpText();
}

}  // namespace

std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    // The choice is made per word, so one list can mix both quote styles; an empty word comes out
    // as a bare pair of back quotes.
    if (CanBackquote(words[i])) {
      out += '`';
      out += words[i];
      out += '`';
    } else {
      out += Quote(words[i]);
    }
  }
  out += ']';
  return out;
}

int EditDistance(std::string_view a, std::string_view b) {
  // Two rows stand in for the whole table: prev[j] is the distance between the first i - 1
  // characters of a and the first j of b.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row moves to prev, so the result is read there, also when a is empty and the
    // loop never runs: the distance is then b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string UnknownCommandText(Command& root, std::string_view word) {
  std::string msg = "Error: unknown command " + Quote(word) + " for " + Quote(root.Name()) + "\n";
  std::vector<std::string> suggestions = Suggestions(root, word);
  if (!suggestions.empty()) {
    msg += "\nDid you mean this?\n";
    for (const auto& s : suggestions) msg += "\t" + s + "\n";
    msg += "\n";
  }
  msg += "Run '" + std::string(root.Name()) + " --help' for usage.\n";
  return msg;
}

std::string Command::UsageText() {
  std::string s = "Usage:";
  if (Runnable()) {
    std::string_view u = use;
    size_t space = u.find(' ');
    s += "\n  " + CommandPath();
    // The path replaces the first word of use, and the rest is kept with its leading space, so
    // "help [command]" still shows its argument.
    if (space != std::string_view::npos) s += u.substr(space);
    if (!flags.Empty() && u.find("[flags]") == std::string_view::npos) s += " [flags]";
  }
  bool listed = HasListedCommands();
  if (listed) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  ";
    s += Name();
    for (const auto& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (listed) {
    std::vector<Command*> children;
    // Shorter names are padded to 11 as well: "install" gets 11 - 7 + 1 = 5 spaces.
    size_t width = 11;
    for (Command* c : commands) {
      if (!c->Listed()) continue;
      children.push_back(c);
      width = std::max(width, c->Name().size());
    }
    // Sorts a separate list of pointers, leaving commands in the registration order that
    // Suggestions follows.
    std::ranges::stable_sort(children, {}, &Command::Name);
    s += "\n\nAvailable Commands:";
    for (Command* c : children) {
      s += "\n  ";
      s += c->Name();
      s.append(width - c->Name().size() + 1, ' ');
      s += c->short_help;
    }
  }
  if (!flags.Empty()) {
    s += "\n\nFlags:\n";
    AppendFlagUsages(s, flags);
    s.pop_back();  // the section's last line feed is the text's own, below
  }
  if (listed) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  s += '\n';
  return s;
}

std::string Command::HelpText() {
  std::string s(TrimSpace(long_help.empty() ? short_help : long_help));
  if (!s.empty()) s += "\n\n";
  return s + UsageText();
}

void AddHelpCommand(Command& root) {
  root.AddOwnedCommand(std::make_unique<Command>(Command{
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = "Shows the help of any command.\nType " + std::string(root.Name()) +
                   " help [command] for the details of one command.",
      .run = RunHelp,
  }));
}

void AddHelpFlags(Command& cmd) {
  // A command that already has a "help" flag keeps it, so a second call adds nothing.
  if (cmd.flags.Lookup("help") == nullptr) {
    cmd.flags.Bool("help", 'h', false, "help for " + std::string(cmd.Name()));
  }
  for (Command* c : cmd.commands) AddHelpFlags(*c);
}

}  // namespace korvane::cli
