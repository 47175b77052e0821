/*
 * Holds the program's commands as a table and the small functions that run them. Definition order
 * matters at startup: the table's flags write to the two variables above it, and the handles at
 * the end search the finished table. RegisterCommands then links the rows under root_cmd, after
 * which cli::Run picks a row, parses its flags and calls its action. An action returns no status;
 * one that fails ends the process through cli::ExitProcess, and a plain return makes Run return 0.
 */
#include "cli/commands.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "cli/ledger_commands.hpp"
#include "cli/validate_online.hpp"
#include "config/dialogue.hpp"
#include "config/validate.hpp"
#include "core/build_info.hpp"
#include "core/paths.hpp"
#include "service/install.hpp"
#include "service/update.hpp"
#include "watch/daemon.hpp"

namespace korvane {

// Defined before the table, whose flags set them to their defaults.
std::string update_version = "latest";
// The initial values here last only until the table is built: the constructor of a bound flag
// writes the flag's own default through the pointer, and each cli::Run resets it again. To change
// a default, change it in the row.
bool validate_online = false;

namespace {

// The work of a command that takes no words and reports everything itself;
// the exit status stays 0.
template <void (*Work)()>
void Does(cli::Command&, std::vector<std::string>) {
  Work();
}

// The work of a command that takes no words and returns the process's exit
// status.
template <int (*Work)()>
void ExitsWith(cli::Command&, std::vector<std::string>) {
  // Zero returns normally, so control goes back through cli::Run to its caller; ExitProcess does
  // not come back.
  if (int status = Work(); status != 0) cli::ExitProcess(status);
}

// The flag is bound to update_version, so by the time the action runs the variable holds the
// parsed value, or "latest" when --version was not given.
void Update(cli::Command&, std::vector<std::string>) { RunUpdate(update_version); }

// Exit status 1 when the configuration is not valid or, with --online, the
// API cannot be reached.
void Validate(cli::Command&, std::vector<std::string>) {
  std::optional<Config> cfg = ValidateConfigFile();
  // The order of the tests matters: cfg is read only once it is known to hold a value, and the API
  // is contacted only for a valid configuration with --online. An invalid file gives 1, a valid
  // one without --online gives 0.
  if (int status = !cfg ? 1 : validate_online ? CheckApiOnline(cfg->api_url) : 0; status != 0) {
    cli::ExitProcess(status);
  }
}

void Queue(cli::Command& cmd, std::vector<std::string>) {
  // Lookup returns null for a name the command does not declare, so the name here must match the
  // flag in the queue row. The same goes for "parked" and "rejected" in Resend.
  const bool json = cmd.Flags().Lookup("json")->BoolValue();
  // Out and Err are the streams given to cli::Run, which lets a caller capture the output instead
  // of having it go to the terminal.
  const int status = RunQueue(std::string(paths::LedgerFile()), json, cmd.Out(), cmd.Err());
  if (status != 0) cli::ExitProcess(status);
}

void Resend(cli::Command& cmd, std::vector<std::string> files) {
  // The plain words left after flag parsing are the file names, in the order they were typed.
  ResendRequest request{
      .files = std::move(files),
      .parked = cmd.Flags().Lookup("parked")->BoolValue(),
      .rejected = cmd.Flags().Lookup("rejected")->BoolValue(),
  };
  // Names and the two flags may be combined, so only a request with none of them is turned away.
  // Without this check `korvane resend` would go on with nothing selected.
  if (request.files.empty() && !request.parked && !request.rejected) {
    cmd.Err() << "Error: name the files to send again, or give --parked or --rejected\n"
              << cmd.UsageText() << "\n";
    // Does not return, so the code below can count on at least one way of choosing files.
    cli::ExitProcess(1);
  }
  // Only relative names need it, and a working directory that was removed
  // must not stop the others.
  if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
    // When getcwd fails, this is skipped and request.cwd keeps its default.
    request.cwd = cwd;
    // Given a null buffer, getcwd allocates the result with malloc, so it has to be released with
    // free and not delete.
    std::free(cwd);
  }
  const int status = RunResend(std::string(paths::LedgerFile()), request, cmd.Out(), cmd.Err());
  if (status != 0) cli::ExitProcess(status);
}

void PrintVersion(cli::Command& cmd, std::vector<std::string>) {
  // Built as one string and written in one go; the second line joins system and processor as
  // kOS/kArch.
  std::string text = "korvane Version: ";
  text += Version();
  text += "\nArchitecture: ";
  text += kOS;
  text += '/';
  text += kArch;
  text += '\n';
  cmd.Out() << text;
}

}  // namespace

// Has no action, so `korvane` without a command prints the help and returns 0. The first word of
// use is also the program name that the completion scripts are made for.
cli::Command root_cmd{
    .use = "korvane",
    .aliases = {"talmora-korvane", "qvk", "tmqvk", "korvq"},
    .short_help = "Watches directories and uploads files to APIs",
    .long_help =
        "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to "
        "the Talmora API.",
};

namespace {

// One row per command under the root: its use line, help texts, flags and
// the function it runs. Rows show in help sorted by name, whatever their
// place here.
cli::Command command_table[] = {
    {
        .use = "config",
        .short_help = "Create or update the local configuration",
        .run = Does<RunConfig>,
    },
    {
        .use = "daemon",
        .short_help = "Run the file watcher in foreground mode",
        .run = Does<RunDaemon>,
    },
    {
        .use = "install",
        .short_help = "Install and start the systemd service",
        .run = Does<RunInstall>,
    },
    {
        .use = "logs",
        .short_help = "Show recent service logs and follow output",
        .run = ExitsWith<RunLogs>,
    },
    {
        .use = "queue",
        .short_help = "Show the files waiting to be sent, parked or rejected",
        .long_help =
            "Shows what the delivery ledger holds: how many files are in each state, then\n"
            "each file that is waiting, being sent, parked or rejected, with its age (since\n"
            "it was first seen), its attempts, its last error and its quarantine copy.\n"
            "It reads the ledger while the service runs. Needs root (sudo), like the\n"
            "service that writes the ledger.",
        .example = "  sudo korvane queue\n  sudo korvane queue --json",
        .flags = {cli::BoolFlag("json", 0, false, "Print one JSON document, for scripts")},
        .run = Queue,
    },
    {
        .use = "resend [file...]",
        .short_help = "Queue files to be sent again: named, parked or rejected ones",
        .long_help = "Sets files of the delivery ledger back to waiting with no attempts, so that\n"
                     "the daemon sends them again: a running service within seconds, otherwise at\n"
                     "its next start. Name the files (their paths in a watched directory; a named\n"
                     "file is sent again whatever became of it), or take every parked or every\n"
                     "rejected file with --parked or --rejected; the ways may be combined.\n"
                     "Needs root (sudo), like the service that writes the ledger.",
        .example = "  sudo korvane resend /home/pi/jsons/incident-17.json\n"
                   "  sudo korvane resend --parked --rejected",
        .flags = {cli::BoolFlag("parked", 0, false, "Send every parked file again"),
                  cli::BoolFlag("rejected", 0, false, "Send every rejected file again")},
        .run = Resend,
        .completes_files = true,
    },
    {
        .use = "restart",
        .short_help = "Restart the korvane service",
        .run = ExitsWith<RunRestart>,
    },
    {
        .use = "start",
        .short_help = "Start the korvane service",
        .run = ExitsWith<RunStart>,
    },
    {
        .use = "status",
        .short_help = "Show the status of the korvane service",
        .run = ExitsWith<RunStatus>,
    },
    {
        .use = "stop",
        .short_help = "Stop the korvane service",
        .run = ExitsWith<RunStop>,
    },
    {
        .use = "uninstall",
        .short_help = "Remove the service from systemd",
        .run = Does<RunUninstall>,
    },
    {
        .use = "update",
        .short_help = "Download the latest binary and restart the service",
        .example = "  korvane update\n  korvane update --version v1.2.3",
        .flags = {cli::StringFlag("version", 0, "latest",
                                  "Version to download (e.g. v1.2.3), defaults to latest",
                                  &update_version)},
        .run = Update,
    },
    {
        .use = "validate",
        .short_help = "Validate configuration and directory accessibility",
        .example = "  korvane validate\n  korvane validate --online",
        .flags = {cli::BoolFlag("online", 0, false,
                                "Also reach the API: name lookup, connection, TLS and one "
                                "HEAD request",
                                &validate_online)},
        .run = Validate,
    },
    {
        .use = "version",
        .short_help = "Show the installed version",
        .run = PrintVersion,
    },
};

// Compares the name only, not aliases. It runs while the handles below are initialized, before
// main, so a misspelt name stops the program at startup rather than when the command is used.
cli::Command& Row(std::string_view name) {
  for (cli::Command& cmd : command_table) {
    if (cmd.Name() == name) return cmd;
  }
  std::abort();  // a handle below names no row: caught by any run of the program
}

}  // namespace

void RegisterCommands() {
  // The tree keeps pointers to the table's elements, which works because the array is static and
  // never grows. Call this once and before the first cli::Run: AddCommand does not look for
  // duplicates, and Run adds the parser's own commands and help flags only the first time.
  for (cli::Command& cmd : command_table) root_cmd.AddCommand(&cmd);
}

// These refer to the rows themselves, so a change made through a handle, such as another action,
// is what cli::Run sees. They must stay below command_table, since initialization within a file
// follows definition order. Static initializers in other files should not use them, because the
// order between files is not fixed.
cli::Command& config_cmd = Row("config");
cli::Command& daemon_cmd = Row("daemon");
cli::Command& install_cmd = Row("install");
cli::Command& logs_cmd = Row("logs");
cli::Command& queue_cmd = Row("queue");
cli::Command& resend_cmd = Row("resend");
cli::Command& restart_cmd = Row("restart");
cli::Command& start_cmd = Row("start");
cli::Command& status_cmd = Row("status");
cli::Command& stop_cmd = Row("stop");
cli::Command& uninstall_cmd = Row("uninstall");
cli::Command& update_cmd = Row("update");
cli::Command& validate_cmd = Row("validate");
cli::Command& version_cmd = Row("version");

}  // namespace korvane
