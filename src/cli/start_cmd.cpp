#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runStartCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunStart(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command startCmd{
    .use = "start",
    .short_help = "Start the korvane service",
    .run = runStartCmd,
};

void RegisterStartCmd() { rootCmd.AddCommand(&startCmd); }

}  // namespace korvane
