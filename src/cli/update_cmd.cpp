#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/update.hpp"

namespace korvane {

std::string updateVersion = "latest";

namespace {

void runUpdateCmd(cli::Command&, std::vector<std::string>) { RunUpdate(updateVersion); }

}  // namespace

cli::Command updateCmd{
    .use = "update",
    .short_help = "Download the latest binary and restart the service",
    .example = "  korvane update\n  korvane update --version v1.2.3",
    .run = runUpdateCmd,
};

void RegisterUpdateCmd() {
  updateCmd.Flags().String("version", 0, "latest",
                           "Version to download (e.g. v1.2.3), defaults to latest", &updateVersion);
  rootCmd.AddCommand(&updateCmd);
}

}  // namespace korvane
