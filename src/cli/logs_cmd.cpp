#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runLogsCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunLogs(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command logsCmd{
    .use = "logs",
    .short_help = "Show recent service logs and follow output",
    .run = runLogsCmd,
};

void RegisterLogsCmd() { rootCmd.AddCommand(&logsCmd); }

}  // namespace korvane
