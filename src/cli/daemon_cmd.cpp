/*
 * Defines the record of the `daemon` command, whose action ignores its arguments and calls
 * RunDaemon, and the function that links it under root_cmd.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "watch/daemon.hpp"

namespace korvane {

namespace {

void RunDaemonCmd(cli::Command&, std::vector<std::string>) { RunDaemon(); }

}  // namespace

cli::Command daemon_cmd{
    .use = "daemon",
    .short_help = "Run the file watcher in foreground mode",
    .run = RunDaemonCmd,
};

void RegisterDaemonCmd() { root_cmd.AddCommand(&daemon_cmd); }

}  // namespace korvane
