#include "cli/command.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/quote.hpp"
#include "core/unicode.hpp"

namespace korvane::cli {

// ---------------------------------------------------------------------------
// Quoting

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

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first UTF-8 character of s (one byte when it is not valid UTF-8).
std::string_view FirstChar(std::string_view s) {
  auto [cp, len] = DecodeUTF8(s);
  return s.substr(0, cp < 0 ? 1 : len);
}

}  // namespace

std::string Quote(std::string_view s) { return korvane::Quote(s, '"'); }

std::string QuoteChar(std::string_view utf8_char) { return korvane::Quote(utf8_char, '\''); }

std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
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
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// ---------------------------------------------------------------------------
// Flags

Flag::Flag(FlagType type, std::string name, char shorthand, std::string def, std::string usage,
           void* bound)
    : type_(type),
      name_(std::move(name)),
      shorthand_(shorthand),
      default_(std::move(def)),
      usage_(std::move(usage)),
      bound_(bound) {
  Reset();
}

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
    BoolRef() = default_ == "true";
  }
  changed_ = false;
}

bool Flag::BoolValue() const { return bound_ ? *static_cast<const bool*>(bound_) : bool_; }

const std::string& Flag::StringValue() const {
  return bound_ ? *static_cast<const std::string*>(bound_) : string_;
}

std::string Flag::DisplayName() const {
  if (shorthand_ == 0) return "--" + name_;
  return std::string("-") + shorthand_ + ", --" + name_;
}

void FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage, bool* bound) {
  flags_.push_back(std::make_unique<Flag>(FlagType::kBool, std::move(name), shorthand,
                                          def ? "true" : "false", std::move(usage), bound));
}

void FlagSet::String(std::string name, char shorthand, std::string def, std::string usage,
                     std::string* bound) {
  flags_.push_back(std::make_unique<Flag>(FlagType::kString, std::move(name), shorthand,
                                          std::move(def), std::move(usage), bound));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) {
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

bool IsFlagWord(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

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
      positionals->insert(positionals->end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.end());
      return true;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        *error = "bad flag syntax: " + arg;
        return false;
      }
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = Lookup(name);
      if (flag == nullptr) {
        *error = "unknown flag: --" + std::string(name);
        return false;
      }
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (flag->type() == FlagType::kBool) {
        value = "true";
      } else if (i < args.size()) {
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
    while (!shorthands.empty()) {
      Flag* flag = LookupShorthand(shorthands[0]);
      if (flag == nullptr) {
        *error = "unknown shorthand flag: " + QuoteChar(FirstChar(shorthands)) + " in -" +
                 std::string(shorthands);
        return false;
      }
      std::string value;
      std::string_view rest;
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (flag->type() == FlagType::kBool) {
        value = "true";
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

WordScan FlagSet::ScanWords(const std::vector<std::string>& args, bool unknown_takes_value) {
  WordScan scan;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    scan.wants_value = false;
    if (scan.ended || !IsFlagWord(w)) {
      scan.plain.push_back(i);
      continue;
    }
    if (w == "--") {
      scan.ended = true;
      continue;
    }
    if (w.find('=') != std::string::npos) continue;
    Flag* flag;
    if (w[1] == '-') {
      flag = Lookup(std::string_view(w).substr(2));
    } else if (w.size() == 2) {
      flag = LookupShorthand(w[1]);
    } else {
      continue;  // -abc: shorthands carry their own values
    }
    if (flag == nullptr ? unknown_takes_value : flag->type() != FlagType::kBool) {
      if (i + 1 < args.size()) {
        ++i;
      } else {
        scan.wants_value = true;
      }
    }
  }
  return scan;
}

// ---------------------------------------------------------------------------
// Command records

void Command::AddCommand(Command* child) {
  child->parent = this;
  commands.push_back(child);
}

Command* Command::AddOwnedCommand(std::unique_ptr<Command> child) {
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
  return u.substr(0, u.find(' '));
}

bool Command::HasName(std::string_view word) const {
  return Name() == word || std::ranges::find(aliases, word) != aliases.end();
}

std::string Command::CommandPath() const {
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

namespace {

void AppendFlagUsages(std::string& s, const FlagSet& flags) {
  std::vector<const Flag*> sorted = flags.Sorted();
  std::vector<std::string> columns;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string col = f->shorthand() != 0 ? std::string("  -") + f->shorthand() + ", --" + f->name()
                                          : "      --" + f->name();
    if (f->type() == FlagType::kString) col += " string";
    width = std::max(width, col.size());
    columns.push_back(std::move(col));
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag* f = sorted[i];
    s += columns[i];
    s.append(width - columns[i].size() + 3, ' ');
    s += f->usage();
    if (f->type() == FlagType::kString && !f->default_value().empty()) {
      s += " (default " + Quote(f->default_value()) + ")";
    }
    s += '\n';
  }
}

}  // namespace

std::string Command::UsageText() {
  std::string s = "Usage:";
  if (Runnable()) {
    std::string_view u = use;
    size_t space = u.find(' ');
    s += "\n  " + CommandPath();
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
    size_t width = 11;
    for (Command* c : commands) {
      if (!c->Listed()) continue;
      children.push_back(c);
      width = std::max(width, c->Name().size());
    }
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
  std::string s(TrimRight(long_help.empty() ? short_help : long_help));
  if (!s.empty()) s += "\n\n";
  return s + UsageText();
}

// ---------------------------------------------------------------------------
// Dispatch

Found FindCommand(Command& root, const std::vector<std::string>& args) {
  Found f{&root, args, "", false};
  while (!f.cmd->commands.empty() && !f.cmd->disable_flag_parsing) {
    // The first plain word names the next command. A flag not known to be
    // boolean may take the next word.
    const std::vector<std::size_t> plain =
        f.cmd->flags.ScanWords(f.rest, /*unknown_takes_value=*/true).plain;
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
      if (f.cmd->parent == nullptr) {
        f.unknown = name;
        f.has_unknown = true;
      }
      break;
    }
    next->called_as = name;
    f.rest.erase(f.rest.begin() + static_cast<std::ptrdiff_t>(word));
    f.cmd = next;
  }
  return f;
}

std::vector<std::string> Suggestions(Command& root, std::string_view word) {
  std::vector<std::string> out;
  std::string lower_word = Lower(word);
  for (Command* c : root.commands) {
    if (!c->Listed() || c->Name() == "help") continue;
    std::string lower_name = Lower(c->Name());
    if (EditDistance(lower_name, lower_word) <= 2 || lower_name.starts_with(lower_word)) {
      out.emplace_back(c->Name());
    }
  }
  return out;
}

namespace {

void AddHelpFlags(Command& cmd) {
  if (cmd.flags.Lookup("help") == nullptr) {
    cmd.flags.Bool("help", 'h', false, "help for " + std::string(cmd.Name()));
  }
  for (Command* c : cmd.commands) AddHelpFlags(*c);
}

void ResetFlags(Command& cmd) {
  cmd.flags.ResetAll();
  for (Command* c : cmd.commands) ResetFlags(*c);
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

void AddHelpCommand(Command& root) {
  auto help = std::make_unique<Command>(Command{
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = "Shows the help of any command.\nType " + std::string(root.Name()) +
                   " help [command] for the details of one command.",
      .run = RunHelp,
  });
  root.AddOwnedCommand(std::move(help));
}

}  // namespace

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!root.defaults_added) {
    root.defaults_added = true;
    AddHelpCommand(root);
    AddCompletionCommands(root);
    AddHelpFlags(root);
  }
  ResetFlags(root);
  root.out = &out;
  root.err = &err;

  Found f = FindCommand(root, args);
  if (f.has_unknown) {
    std::string msg =
        "Error: unknown command " + Quote(f.unknown) + " for " + Quote(root.Name()) + "\n";
    std::vector<std::string> suggestions = Suggestions(root, f.unknown);
    if (!suggestions.empty()) {
      msg += "\nDid you mean this?\n";
      for (const auto& s : suggestions) msg += "\t" + s + "\n";
      msg += "\n";
    }
    msg += "Run '" + std::string(root.Name()) + " --help' for usage.\n";
    err << msg;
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
  std::exit(status);
}

}  // namespace korvane::cli
