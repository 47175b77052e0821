// Shell completion: `completion <shell>` prints a small script that, on every
// completion request, runs this program's hidden `__complete` command with
// the words typed so far (the last one being the word under the cursor).
//
// `__complete` prints one candidate a line, "name<TAB>description" (just
// "name" when called as `__completeNoDesc`), then a last line ":<directive>"
// where the directive is a bit set:
//   1  error: offer nothing
//   2  do not add a blank after the completed word
//   4  do not fall back to file names
// The directive is 4 except for the plain words of a command that takes file
// names (`resend`): there it is 0 and no candidate comes, so the shell
// offers its own file names.

#include <algorithm>
#include <string>

#include "cli/command.hpp"

namespace korvane::cli {

namespace {

// These two are the only directives Complete prints. The fish script depends on that: it tests for
// exactly 0 instead of testing bits, so a new value needs a change there too.
constexpr int kDirectiveDefault = 0;
constexpr int kDirectiveNoFileComp = 4;

// The scripts are templates: Script fills in @REQ@, @FN@ and @NAME@. Here the slice of COMP_WORDS
// starts after the program name and has COMP_CWORD elements, so it ends with the word under the
// cursor, even when that is empty. A reply whose last line does not start with a colon is dropped
// whole. A single candidate is cut at the tab because bash will insert it as it stands.
constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for @NAME@
# Load it with: source <(@NAME@ completion bash)

__@FN@_complete() {
    local out last directive line name
    local -a cands=()
    COMPREPLY=()
    out=$("${COMP_WORDS[0]}" @REQ@ "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null </dev/null) || return 0
    last=${out##*$'\n'}
    [[ $last == :* ]] || return 0
    directive=${last#:}
    out=${out%"$last"}
    while IFS='' read -r line; do
        [[ -n $line ]] && cands+=("$line")
    done <<<"$out"

    if (( ${#cands[@]} == 1 )); then
        COMPREPLY=("${cands[0]%%$'\t'*}")
    else
        # Several candidates are only listed, never inserted whole, so the
        # description can ride along in the listing.
        for line in "${cands[@]}"; do
            name=${line%%$'\t'*}
            if [[ $line == *$'\t'* ]]; then
                COMPREPLY+=("$name  (${line#*$'\t'})")
            else
                COMPREPLY+=("$name")
            fi
        done
    fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}

complete -F __@FN@_complete @NAME@
)SCRIPT";

// zsh counts words from 1, so words 2 to CURRENT-1 are the finished ones, and $PREFIX adds the
// part of the current word left of the cursor. _describe splits each entry at the first plain
// colon, which is why colons in names are escaped. The closing test serves both ways of loading:
// autoloaded from $fpath the file is itself the completion function and must answer at once, while
// sourced it only registers the function.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef @NAME@
# zsh completion for @NAME@
# Load it with: autoload -U compinit && compinit && source <(@NAME@ completion zsh)

_@FN@() {
    local out directive line name
    local -a lines cands names
    out=$("${words[1]}" @REQ@ "${(@)words[2,CURRENT-1]}" "$PREFIX" 2>/dev/null </dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        names+=("$name")
        if [[ $line == *$'\t'* ]]; then
            cands+=("${name//:/\\:}:${line#*$'\t'}")
        else
            cands+=("${name//:/\\:}")
        fi
    done
    if (( ${#names} )); then
        _describe -t commands '@NAME@' cands
        return
    fi
    if (( (directive & 4) == 0 )); then
        _files
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)SCRIPT";

// fish splits candidate and description at the tab by itself, so lines are passed on unchanged.
// The directive starts at 4 so that a program that prints nothing does not bring up file names.
// Since -f turns file names off for the command, the 0 case has to ask for them explicitly. The -e
// line clears earlier completions, so loading the script twice does not double them.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @NAME@
# Load it with: @NAME@ completion fish | source

function __@FN@_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    set -e words[1]
    set -l current (commandline -ct)
    set -l directive 4
    for line in ($program @REQ@ $words "$current" 2>/dev/null)
        if string match -q -- ':*' $line
            set directive (string sub -s 2 -- $line)
            continue
        end
        echo $line
    end
    # The program only ever answers 4 or, where file names belong, 0.
    if test "$directive" = 0
        __fish_complete_path "$current"
    end
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FN@_complete)'
)SCRIPT";

// An empty word under the cursor is not an element of the parsed command, so it is added by hand;
// without it Complete would take the last finished word for the one being typed. The name stands
// in for a missing description because CompletionResult does not accept an empty tooltip.
constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @NAME@
# Load it with: @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.ToString() })
    $program = $words[0]
    $request = @()
    if ($words.Count -gt 1) { $request = @($words[1..($words.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # Older versions drop empty arguments to native programs.
        if ($PSVersionTable.PSVersion -lt [version]'7.3') { $request += '""' } else { $request += '' }
    }
    $out = & $program @REQ@ @request 2>$null
    foreach ($line in $out) {
        if ($line.StartsWith(':')) { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1) { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SCRIPT";

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would insert without end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Fills a script template for the program name of the root. The request word chosen here is what
// later tells `__complete` whether to print descriptions, so the choice is fixed when the script
// is generated.
std::string Script(Command& root, std::string_view tmpl, bool descriptions) {
  std::string name(root.Name());
  std::string fn = name;
  // The name becomes part of a shell function's name, so everything but ASCII letters and digits
  // turns into an underscore: "my-tool" gives "my_tool". @NAME@ keeps the name unchanged.
  for (char& c : fn) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  std::string s =
      ReplaceAll(std::string(tmpl), "@REQ@", descriptions ? "__complete" : "__completeNoDesc");
  s = ReplaceAll(std::move(s), "@FN@", fn);
  return ReplaceAll(std::move(s), "@NAME@", name);
}

// The reply is one candidate a line, so a description with a line break would be read as a further
// candidate. Without a break find gives npos and the whole text is kept.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Prints the candidates for the last word of args, the words before it
// being the command line so far.
void Complete(Command& root, std::vector<std::string> args, bool descriptions, std::ostream& out) {
  std::string current;
  // The unfinished word is split off because it must not take part in finding the command. For
  // `korvane resend --p` the arguments are "resend" and "--p": FindCommand sees only "resend", and
  // "--p" then picks --parked from its flags. With no arguments current is empty and matches every
  // candidate.
  if (!args.empty()) {
    current = std::move(args.back());
    args.pop_back();
  }
  // Collected first and written at the end, together with the directive, which the scripts expect
  // on the last line.
  std::string text;
  int directive = kDirectiveNoFileComp;
  auto add = [&](std::string_view name, std::string_view desc) {
    // The one place where candidates are matched against the typed word; the branches below may
    // offer everything they have.
    if (!name.starts_with(current)) return;
    text += name;
    if (descriptions && !desc.empty()) {
      text += '\t';
      text += FirstLine(desc);
    }
    text += '\n';
  };

  Found f = FindCommand(root, args);
  // After a word that names no command there is nothing sensible to offer, but the directive line
  // is still printed, so the shell does not fall back to file names.
  if (!f.has_unknown) {
    Command& cmd = *f.cmd;
    // The command's own words: does the last one still wait for a flag
    // value, and which are plain? An unknown flag is taken to stand alone.
    const WordScan scan = cmd.Flags().ScanWords(f.rest, /*unknown_takes_value=*/false);
    std::vector<std::string> words;
    for (std::size_t i : scan.plain) words.push_back(f.rest[i]);
    // Tested before the dash below, because a value may itself start with one. In `korvane update
    // --version ` the remaining words are just "--version", a string flag with nothing after it,
    // so wants_value is set.
    if (scan.wants_value || cmd.disable_flag_parsing) {
      // A free-text value: nothing to offer.
    } else if (!scan.ended && current.starts_with("-")) {
      for (const Flag* flag : cmd.Flags().Sorted()) {
        add("--" + flag->name(), flag->usage());
        // A single dash offers both forms, "-h" as well as "--help"; after two dashes only long
        // names can match. A shorthand of 0 means the flag has none.
        if (flag->shorthand() != 0 && !current.starts_with("--")) {
          add(std::string("-") + flag->shorthand(), flag->usage());
        }
      }
    } else if (cmd.completes_files) {
      // No candidate is added here; the 0 directive alone makes the shell offer its files.
      directive = kDirectiveDefault;
    } else if (cmd.Parent() == &root && cmd.Name() == "help") {
      // The words after `help` are looked up as a command line of their own. For `korvane help
      // completion b` words holds "completion", so the candidates come from that command's
      // children and "b" leaves bash.
      Found topic = FindCommand(root, words);
      // Words left over mean that one of them names no subcommand, so the topic does not exist and
      // nothing is offered.
      if (!topic.has_unknown && topic.rest.empty()) {
        for (Command* c : topic.cmd->Commands()) {
          if (c->Listed() && c != &cmd) add(c->Name(), c->short_help);
        }
      }
    } else if (words.empty()) {
      // Reached only while no plain word was typed for this command. A subcommand's name would
      // have moved FindCommand on to it, so any plain word still here is an argument, and
      // subcommands no longer fit after it.
      std::vector<Command*> children;
      for (Command* c : cmd.Commands()) {
        if (c->Listed()) children.push_back(c);
      }
      std::ranges::stable_sort(children, {}, &Command::Name);
      for (Command* c : children) add(c->Name(), c->short_help);
    }
  }
  text += ':' + std::to_string(directive) + '\n';
  out << text;
}

}  // namespace

// Run calls this once, before it adds the help flags, so that these commands get them too. They
// are owned by the tree, unlike the rows of a command table.
void AddCompletionCommands(Command& root) {
  std::string name(root.Name());
  // Without an action of its own, `completion` with no shell prints its help, which is where the
  // shells are listed.
  Command* completion = root.AddOwnedCommand(std::make_unique<Command>(Command{
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = "Prints a shell completion script for " + name + ".\nRun \"" + name +
                   " completion <shell> --help\" to see how to load it.",
  }));

  // The script is a view of a constant with static lifetime, so the action below can keep the view
  // after this function has returned.
  struct Shell {
    const char* name;
    std::string_view script;
    std::string how;
  };
  const Shell shells[] = {
      {"bash", kBashScript,
       "To load it in the current shell:\n\n  source <(" + name +
           " completion bash)\n\nTo load it in every new shell, save it as\n"
           "/etc/bash_completion.d/" +
           name + " (needs the bash-completion package)."},
      {"zsh", kZshScript,
       "To load it in the current shell (completion must be enabled):\n\n"
       "  autoload -U compinit && compinit\n  source <(" +
           name + " completion zsh)\n\nTo load it in every new shell, save it as _" + name +
           " in a directory of $fpath."},
      {"fish", kFishScript,
       "To load it in the current shell:\n\n  " + name +
           " completion fish | source\n\nTo load it in every new shell, save it as\n"
           "~/.config/fish/completions/" +
           name + ".fish."},
      {"powershell", kPowerShellScript,
       "To load it in the current shell:\n\n  " + name +
           " completion powershell | Out-String | Invoke-Expression\n\n"
           "To load it in every new shell, add that line to your profile."},
  };
  for (const Shell& shell : shells) {
    completion->AddOwnedCommand(std::make_unique<Command>(Command{
        .use = shell.name,
        .short_help = std::string("Generate the autocompletion script for ") + shell.name,
        .long_help = std::string("Prints the ") + shell.name + " completion script for " + name +
                     ".\n\n" + shell.how,
        .flags = {BoolFlag("no-descriptions", 0, false, "disable completion descriptions")},
        .run =
            [script = shell.script](Command& self, std::vector<std::string>) {
              // The flag is declared in the same record, so Lookup finds it here.
              bool descriptions = !self.Flags().Lookup("no-descriptions")->BoolValue();
              self.Out() << Script(self.Root(), script, descriptions);
            },
    }));
  }

  // Flag parsing is off because the words belong to another command: "--parked" would otherwise be
  // rejected as a flag that `__complete` does not have. It also stops FindCommand from looking any
  // further into those words.
  root.AddOwnedCommand(std::make_unique<Command>(Command{
      .use = "__complete [command-line]",
      .aliases = {"__completeNoDesc"},
      .short_help = "Print the completion candidates for a command line",
      .run =
          [](Command& self, std::vector<std::string> args) {
            // FindCommand stored the word that matched, so the alias, and not a flag, is what
            // turns descriptions off. The comparison is made before Complete starts its own
            // searches, which set called_as again on the commands they pass.
            Complete(self.Root(), std::move(args), self.called_as != "__completeNoDesc",
                     self.Out());
          },
      .hidden = true,
      .disable_flag_parsing = true,
  }));
}

}  // namespace korvane::cli
