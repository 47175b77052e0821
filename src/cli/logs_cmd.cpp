/*
 * Adds the logs command to the command tree; its handler ignores the arguments and hands a nonzero
 * status from RunLogs to cli::ExitProcess.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunLogsCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunLogs(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command logs_cmd{
    .use = "logs",
    .short_help = "Show recent service logs and follow output",
    .run = RunLogsCmd,
};

void RegisterLogsCmd() { root_cmd.AddCommand(&logs_cmd); }

}  // namespace korvane
