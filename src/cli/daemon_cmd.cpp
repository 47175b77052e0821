#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "watch/daemon.hpp"

namespace korvane {

namespace {

void runDaemonCmd(cli::Command&, std::vector<std::string>) { RunDaemon(); }

}  // namespace

cli::Command daemonCmd{
    .use = "daemon",
    .short_help = "Run the file watcher in foreground mode",
    .run = runDaemonCmd,
};

void RegisterDaemonCmd() { rootCmd.AddCommand(&daemonCmd); }

}  // namespace korvane
