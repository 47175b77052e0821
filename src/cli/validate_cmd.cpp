#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace korvane {

namespace {

void runValidateCmd(cli::Command&, std::vector<std::string>) {
  // Not wired yet; the call goes here (ends the process with 1 on failure):
  // RunValidate();
}

}  // namespace

cli::Command validateCmd{
    .use = "validate",
    .short_help = "Validate configuration and directory accessibility",
    .run = runValidateCmd,
};

void registerValidateCmd() { rootCmd.AddCommand(&validateCmd); }

}  // namespace korvane
