#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runRestartCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunRestart(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command restartCmd{
    .use = "restart",
    .short_help = "Restart the korvane service",
    .run = runRestartCmd,
};

void RegisterRestartCmd() { rootCmd.AddCommand(&restartCmd); }

}  // namespace korvane
