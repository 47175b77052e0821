/*
 * Adds the stop command to the command tree; the handler ignores its arguments and exits through
 * cli::ExitProcess when RunStop returns nonzero.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunStopCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunStop(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command stop_cmd{
    .use = "stop",
    .short_help = "Stop the korvane service",
    .run = RunStopCmd,
};

void RegisterStopCmd() { root_cmd.AddCommand(&stop_cmd); }

}  // namespace korvane
