#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runStatusCmd(cli::Command&, std::vector<std::string>) { RunStatus(); }

}  // namespace

cli::Command statusCmd{
    .use = "status",
    .short_help = "Show the status of the korvane service",
    .run = runStatusCmd,
};

void RegisterStatusCmd() { rootCmd.AddCommand(&statusCmd); }

}  // namespace korvane
