#include "cli/commands.hpp"

#include <cstdlib>
#include <ostream>
#include <string_view>
#include <vector>

#include "config/dialogue.hpp"
#include "config/validate.hpp"
#include "core/build_info.hpp"
#include "service/install.hpp"
#include "service/update.hpp"
#include "watch/daemon.hpp"

namespace korvane {

// Defined before the table, whose flag sets it to its default.
std::string update_version = "latest";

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
  if (int status = Work(); status != 0) cli::ExitProcess(status);
}

void Update(cli::Command&, std::vector<std::string>) { RunUpdate(update_version); }

void PrintVersion(cli::Command& cmd, std::vector<std::string>) {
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
        .run = ExitsWith<RunValidate>,
    },
    {
        .use = "version",
        .short_help = "Show the installed version",
        .run = PrintVersion,
    },
};

cli::Command& Row(std::string_view name) {
  for (cli::Command& cmd : command_table) {
    if (cmd.Name() == name) return cmd;
  }
  std::abort();  // a handle below names no row: caught by any run of the program
}

}  // namespace

void RegisterCommands() {
  for (cli::Command& cmd : command_table) root_cmd.AddCommand(&cmd);
}

cli::Command& config_cmd = Row("config");
cli::Command& daemon_cmd = Row("daemon");
cli::Command& install_cmd = Row("install");
cli::Command& logs_cmd = Row("logs");
cli::Command& restart_cmd = Row("restart");
cli::Command& start_cmd = Row("start");
cli::Command& status_cmd = Row("status");
cli::Command& stop_cmd = Row("stop");
cli::Command& uninstall_cmd = Row("uninstall");
cli::Command& update_cmd = Row("update");
cli::Command& validate_cmd = Row("validate");
cli::Command& version_cmd = Row("version");

}  // namespace korvane
