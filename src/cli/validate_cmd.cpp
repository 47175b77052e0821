#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "config/validate.hpp"

namespace korvane {

namespace {

void runValidateCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunValidate(); status != 0) std::exit(status);
}

}  // namespace

cli::Command validateCmd{
    .use = "validate",
    .short_help = "Validate configuration and directory accessibility",
    .run = runValidateCmd,
};

void RegisterValidateCmd() { rootCmd.AddCommand(&validateCmd); }

}  // namespace korvane
