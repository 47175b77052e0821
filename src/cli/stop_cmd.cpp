#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runStopCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunStop(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command stopCmd{
    .use = "stop",
    .short_help = "Stop the korvane service",
    .run = runStopCmd,
};

void RegisterStopCmd() { rootCmd.AddCommand(&stopCmd); }

}  // namespace korvane
