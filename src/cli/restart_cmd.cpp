/*
 * Hooks the restart command into root_cmd; the handler drops its arguments, returns normally on
 * status 0 and passes another status from RunRestart to cli::ExitProcess.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunRestartCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunRestart(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command restart_cmd{
    .use = "restart",
    .short_help = "Restart the korvane service",
    .run = RunRestartCmd,
};

void RegisterRestartCmd() { root_cmd.AddCommand(&restart_cmd); }

}  // namespace korvane
