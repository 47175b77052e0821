// Command lines run in-process through the real command tree, with captured
// standard output, standard error and exit status.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/root.hpp"

namespace korvane {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The arguments leave out the program name, so {"version"} stands for "korvane version". All calls
// share one process and one command tree, so a variable bound to a flag, such as update_version,
// outlives the call that set it.
Outcome RunLine(const std::vector<std::string>& args) {
  // A function-local static is initialized once, on the first call, so InitProcessState() runs
  // before the first command line and is not repeated for later ones. The value itself is not
  // used; the cast to void keeps the compiler from warning about that.
  static const bool kInitialized = [] {
    InitProcessState();
    return true;
  }();
  (void)kInitialized;
  std::ostringstream out, err;
  int status = ExecuteArgs(args, out, err);
  return {status, out.str(), err.str()};
}

// Compared character by character in the help, flag error and unknown topic tests, so a command
// added to the tree needs its line here too. Names are padded to the longest one, "completion"
// with 10 characters, plus two spaces; a longer name would shift every description.
const std::string kRootUsage =
    "Usage:\n"
    "  korvane [command]\n"
    "\n"
    "Aliases:\n"
    "  korvane, talmora-korvane, qvk, tmqvk, korvq\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  config      Create or update the local configuration\n"
    "  daemon      Run the file watcher in foreground mode\n"
    "  help        Help about any command\n"
    "  install     Install and start the systemd service\n"
    "  logs        Show recent service logs and follow output\n"
    "  queue       Show the files waiting to be sent, parked or rejected\n"
    "  resend      Queue files to be sent again: named, parked or rejected ones\n"
    "  restart     Restart the korvane service\n"
    "  start       Start the korvane service\n"
    "  status      Show the status of the korvane service\n"
    "  stop        Stop the korvane service\n"
    "  uninstall   Remove the service from systemd\n"
    "  update      Download the latest binary and restart the service\n"
    "  validate    Validate configuration and directory accessibility\n"
    "  version     Show the installed version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for korvane\n"
    "\n"
    "Use \"korvane [command] --help\" for more information about a command.\n";

// Built from kRootUsage while the program starts. Constants in one source file are initialized
// from top to bottom, so this one has to stay below kRootUsage or it would read a string not yet
// constructed.
const std::string kRootHelp =
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the "
    "Talmora API.\n\n" +
    kRootUsage;

// Kept apart from the description because a flag error prints the usage alone. The "latest" shown
// as the default is the same value UpdateVersionFlagForms expects when the flag is left out.
const std::string kUpdateUsage =
    "Usage:\n"
    "  korvane update [flags]\n"
    "\n"
    "Examples:\n"
    "  korvane update\n"
    "  korvane update --version v1.2.3\n"
    "\n"
    "Flags:\n"
    "  -h, --help             help for update\n"
    "      --version string   Version to download (e.g. v1.2.3), defaults to latest (default "
    "\"latest\")\n";

const std::string kUpdateHelp =
    "Download the latest binary and restart the service\n\n" + kUpdateUsage;

const std::string kVersionUsage =
    "Usage:\n"
    "  korvane version [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for version\n";

// Pins the version and the architecture the tested build reports, so a version change or a build
// for another target needs a matching change here.
const std::string kVersionOutput = "korvane Version: v1.2.0\nArchitecture: linux/amd64\n";

// Help counts as success: status 0, the text on standard output and nothing on standard error. A
// line with no words gets the same text as an explicit request for help.
TEST(CommandTreeTest, HelpTexts) {
  struct Case {
    std::vector<std::string> args;
    // A reference, so most rows share the constants above. The "version" row binds it to a
    // temporary string, which lives as long as the array because the array is initialized directly
    // with braces. In a std::vector<Case> that string would be gone before the loop reads it.
    const std::string& want;
  };
  // The flag works on either side of the command's name: {"--help", "update"} shows the help of
  // update, not that of the root. An extra word such as "extra" does not get in the way either.
  const Case cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"update", "--help"}, kUpdateHelp},
      {{"update", "-h"}, kUpdateHelp},
      {{"help", "update"}, kUpdateHelp},
      {{"--help", "update"}, kUpdateHelp},
      {{"update", "extra", "--help=true"}, kUpdateHelp},
      {{"version", "--help"}, "Show the installed version\n\n" + kVersionUsage},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace adds the command line to a failure message
    // to tell which row failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");
  }
}

// The flag's value decides, not its mere presence: with "=false" the command runs as if the flag
// were absent.
TEST(CommandTreeTest, HelpFalseRunsTheCommand) {
  Outcome o = RunLine({"version", "--help=false"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kVersionOutput);
}

// In the last line "--" ends the flags, so "--bogus" is one more ignored word. Without the "--" it
// would be rejected as an unknown flag, as the next test shows for update.
TEST(CommandTreeTest, VersionIgnoresExtraWords) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "extra", "words"}, {"version", "--", "--bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = RunLine(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kVersionOutput);
    EXPECT_EQ(o.err, "");
  }
}

// A line whose flags cannot be parsed ends with status 1 and an empty standard output. The usage
// shown is that of the command the line names, or the root's when it names none.
TEST(CommandTreeTest, FlagErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Refers to the constants above or to status_usage, which is declared before the array and so
    // outlives it.
    const std::string& usage;
  };
  const std::string status_usage =
      "Usage:\n  korvane status [flags]\n\nFlags:\n  -h, --help   help for status\n";
  // In "-hx" the unknown x wins although h comes first, so a bad group of letters never shows
  // help. For "--bogus=1" the message names the flag without its value. The bytes c3 a9 are one
  // UTF-8 character and must be reported whole, not cut after the first byte.
  const Case cases[] = {
      {{"update", "--bogus"}, "unknown flag: --bogus", kUpdateUsage},
      {{"update", "--bogus=1", "x"}, "unknown flag: --bogus", kUpdateUsage},
      {{"update", "---version"}, "bad flag syntax: ---version", kUpdateUsage},
      {{"update", "--=x"}, "bad flag syntax: --=x", kUpdateUsage},
      {{"version", "-x"}, "unknown shorthand flag: 'x' in -x", kVersionUsage},
      {{"version", "-hx"}, "unknown shorthand flag: 'x' in -x", kVersionUsage},
      {{"version", "-\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9", kVersionUsage},
      {{"status", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: not a boolean value (use true or "
       "false)",
       status_usage},
      {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The usage already ends in a newline, so the one added here makes an empty last line.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + c.usage + "\n");
  }
}

// Suggestions are names close to the typed word or beginning with it, ignoring case. For "stat"
// these are start (one edit), status and stop (two edits each). "STATUS" yields only status, since
// start is three edits away.
TEST(CommandTreeTest, UnknownCommandWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // The typed word is quoted in the message, so the double quote inside sta"rt comes out escaped
  // with a backslash. When there is nothing to suggest, the empty line before the closing hint
  // goes away together with the suggestions.
  const Case cases[] = {
      {{"stat"},
       "Error: unknown command \"stat\" for \"korvane\"\n\nDid you mean this?\n\tstart\n\tstatus\n"
       "\tstop\n\nRun 'korvane --help' for usage.\n"},
      {{"STATUS"},
       "Error: unknown command \"STATUS\" for \"korvane\"\n\nDid you mean this?\n\tstatus\n\n"
       "Run 'korvane --help' for usage.\n"},
      // A prefix beyond the edit distance, and completion after the table's commands.
      {{"Uninst"},
       "Error: unknown command \"Uninst\" for \"korvane\"\n\nDid you mean this?\n\tuninstall\n\n"
       "Run 'korvane --help' for usage.\n"},
      {{"comp"},
       "Error: unknown command \"comp\" for \"korvane\"\n\nDid you mean this?\n\tcompletion\n\n"
       "Run 'korvane --help' for usage.\n"},
      // help itself is never suggested; no suggestion means no "Did you mean".
      {{"hepl"},
       "Error: unknown command \"hepl\" for \"korvane\"\nRun 'korvane --help' for usage.\n"},
      // Checked before any flag, wherever the flags stand.
      {{"--help", "nosuch", "--bogus"},
       "Error: unknown command \"nosuch\" for \"korvane\"\nRun 'korvane --help' for usage.\n"},
      {{"sta\"rt"},
       "Error: unknown command \"sta\\\"rt\" for \"korvane\"\n\nDid you mean this?\n\tstart\n\n"
       "Run 'korvane --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.want_err);
  }
}

// Unlike an unknown command, an unknown help topic ends with status 0, yet its message and the
// root usage go to standard error and standard output stays empty.
TEST(CommandTreeTest, HelpForUnknownTopic) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // All words after "help" are listed, each in backquotes. A word that contains a backquote
  // itself, such as a`b, is put in double quotes instead.
  const Case cases[] = {
      {{"help", "nosuch"}, "Unknown help topic [`nosuch`]\n"},
      {{"help", "nosuch", "more"}, "Unknown help topic [`nosuch` `more`]\n"},
      {{"help", "a`b"}, "Unknown help topic [\"a`b\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line + kRootUsage);
  }
}

// Puts a recorder in place of a command's action for one test, so dispatch
// and flags are seen without running the real work (downloads, systemctl).
class ActionRecorder {
 public:
  // Moves the real action into saved_ before the body assigns the recording one; the other way
  // round the real action would be lost. The command has to outlive the recorder, which keeps a
  // reference to it.
  explicit ActionRecorder(cli::Command& cmd) : cmd_(cmd), saved_(std::move(cmd.run)) {
    // The lambda captures this, so the recorder must stay where it is, uncopied, for as long as
    // the command may run.
    cmd_.run = [this](cli::Command& c, std::vector<std::string> args) {
      ++calls_;
      ran_ = &c;
      args_ = std::move(args);
      // Copied at the moment of the call, because update_version is shared and the next command
      // line may overwrite it.
      version_seen_ = update_version;
    };
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests in this process find the
  // real action in place again.
  ~ActionRecorder() { cmd_.run = std::move(saved_); }

  // Counts up over the recorder's whole life; a test that runs several lines with one recorder
  // sets it back to 0 itself.
  int calls_ = 0;
  cli::Command* ran_ = nullptr;
  std::vector<std::string> args_;
  std::string version_seen_;

 private:
  cli::Command& cmd_;
  cli::Action saved_;
};

// Comparing the address in ran_ shows that the action received its own command object, and args_
// shows that the command's name was taken off the words.
TEST(CommandTreeTest, EachCommandRunsItsOwnActionWithTheRemainingWords) {
  cli::Command* const commands[] = {&config_cmd,    &daemon_cmd, &install_cmd,  &logs_cmd,
                                    &restart_cmd,   &start_cmd,  &status_cmd,   &stop_cmd,
                                    &uninstall_cmd, &update_cmd, &validate_cmd, &version_cmd};
  for (cli::Command* cmd : commands) {
    std::string name(cmd->Name());
    SCOPED_TRACE(name);
    // Made anew in each pass, so just one command is replaced at a time. Dispatch to a different
    // command would leave calls_ at 0.
    ActionRecorder rec(*cmd);
    Outcome o = RunLine({name, "words"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rec.calls_, 1);
    EXPECT_EQ(rec.ran_, cmd);
    EXPECT_EQ(rec.args_, (std::vector<std::string>{"words"}));
  }
}

TEST(CommandTreeTest, UpdateVersionFlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An empty value is kept as given and does not fall back to "latest". When the flag is repeated,
  // the last one wins: v1 followed by v2 gives v2.
  const Case cases[] = {
      {{"update"}, "latest"},
      {{"update", "--version", "v1.2.3"}, "v1.2.3"},
      {{"update", "--version=v1.2.3"}, "v1.2.3"},
      {{"update", "--version", ""}, ""},
      {{"update", "--version="}, ""},
      {{"update", "extra", "--version", "v9"}, "v9"},
      {{"update", "--version", "v1", "--version", "v2"}, "v2"},
      // "--" ends the flags: the rest are plain words.
      {{"update", "--", "--version", "v9"}, "latest"},
      // Flags before the command's name still reach it.
      {{"--version", "v7", "update"}, "v7"},
  };
  ActionRecorder rec(update_cmd);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A value no row expects. It shows that each run sets the flag back to its default first:
    // {"update"} has to see "latest", not what an earlier line left behind.
    update_version = "stale";
    rec.calls_ = 0;
    Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rec.calls_, 1);
    EXPECT_EQ(rec.version_seen_, c.want);
  }
}

// The flag stands last with no value to take, so parsing fails and the action must not be called.
// The recorder also keeps a real download from starting if it were called.
TEST(CommandTreeTest, RejectedUpdateLineDownloadsNothing) {
  ActionRecorder rec(update_cmd);
  Outcome o = RunLine({"update", "--version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: flag needs an argument: --version\n" + kUpdateUsage + "\n");
  EXPECT_EQ(rec.calls_, 0);
}

TEST(CommandTreeTest, CompletionCommand) {
  // Without a shell name the command prints its own help and succeeds. The checks look for pieces
  // of the text, so the wording between them is free to change.
  Outcome o = RunLine({"completion"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("Usage:\n  korvane completion [command]\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Available Commands:\n"
                       "  bash        Generate the autocompletion script for bash\n"
                       "  fish        Generate the autocompletion script for fish\n"
                       "  powershell  Generate the autocompletion script for powershell\n"
                       "  zsh         Generate the autocompletion script for zsh\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Use \"korvane completion [command] --help\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string request;
  };
  // The option --no-descriptions changes which hidden command the script calls back. The spaces
  // around the request matter: " __complete " cannot match inside " __completeNoDesc ", so the two
  // kinds are told apart.
  const Case cases[] = {
      {{"completion", "bash"}, "# bash completion for korvane", " __complete "},
      {{"completion", "bash", "--no-descriptions"},
       "# bash completion for korvane",
       " __completeNoDesc "},
      {{"completion", "zsh"}, "#compdef korvane", " __complete "},
      {{"completion", "fish", "--no-descriptions"},
       "# fish completion for korvane",
       " __completeNoDesc "},
      {{"completion", "powershell"}, "# powershell completion for korvane", " __complete "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome s = RunLine(c.args);
    EXPECT_EQ(s.status, 0);
    // If the output had no newline, find() would return npos and substr() would yield the whole
    // text, so the comparison is valid either way.
    EXPECT_EQ(s.out.substr(0, s.out.find('\n')), c.first_line);
    EXPECT_NE(s.out.find(c.request), std::string::npos);
    // These markers must all have been replaced by the time a script is printed; the message names
    // the one left over.
    for (const char* placeholder : {"@NAME@", "@FN@", "@REQ@"}) {
      EXPECT_EQ(s.out.find(placeholder), std::string::npos) << placeholder;
    }
  }
}

// The last word is the one being completed, and an empty one means a new word has just been
// started. The output has one candidate per line, with a tab and its description under __complete,
// and ends with a colon and the directive number for the shell script.
TEST(CommandTreeTest, CompletionCandidates) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A single dash offers the shorthand -h as well, while two dashes offer long names only. After
  // "update --version" the empty word is the flag's value, so there is nothing to offer. An
  // unknown command such as "stat" gives no candidates and no error, and a request with no word at
  // all acts like an empty one.
  const Case cases[] = {
      {{"__complete", "st"},
       "start\tStart the korvane service\nstatus\tShow the status of the korvane service\n"
       "stop\tStop the korvane service\n:4\n"},
      {{"__completeNoDesc", "st"}, "start\nstatus\nstop\n:4\n"},
      {{"__completeNoDesc", "--help", "v"}, "validate\nversion\n:4\n"},
      {{"__completeNoDesc", ""},
       "completion\nconfig\ndaemon\nhelp\ninstall\nlogs\nqueue\nresend\nrestart\nstart\nstatus\n"
       "stop\nuninstall\nupdate\nvalidate\nversion\n:4\n"},
      {{"__complete", "update", "--"},
       "--help\thelp for update\n--version\tVersion to download (e.g. v1.2.3), defaults to "
       "latest\n:4\n"},
      {{"__completeNoDesc", "update", "-"}, "--help\n-h\n--version\n:4\n"},
      {{"__completeNoDesc", "update", "--version", ""}, ":4\n"},
      {{"__completeNoDesc", "update", "--version", "v1", ""}, ":4\n"},
      {{"__completeNoDesc", "version", ""}, ":4\n"},
      {{"__completeNoDesc", "stat", ""}, ":4\n"},
      {{"__completeNoDesc", "completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      {{"__completeNoDesc", "completion", "zsh", "--no"}, "--no-descriptions\n:4\n"},
      {{"__completeNoDesc", "help", "up"}, "update\n:4\n"},
      {{"__completeNoDesc", "help", "completion", "p"}, "powershell\n:4\n"},
      {{"__completeNoDesc", "help", "version", ""}, ":4\n"},
      {{"__completeNoDesc"},
       "completion\nconfig\ndaemon\nhelp\ninstall\nlogs\nqueue\nresend\nrestart\nstart\n"
       "status\nstop\nuninstall\nupdate\nvalidate\nversion\n:4\n"},
      // resend takes file names: the shell offers its own (directive 0);
      // its flags are still the program's.
      {{"__completeNoDesc", "resend", ""}, ":0\n"},
      {{"__completeNoDesc", "resend", "--parked", "in"}, ":0\n"},
      {{"__completeNoDesc", "resend", "--p"}, "--parked\n:4\n"},
      {{"__completeNoDesc", "queue", ""}, ":4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = RunLine(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
}  // namespace korvane
