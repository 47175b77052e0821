#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace korvane {

namespace {

void runConfigCmd(cli::Command&, std::vector<std::string>) {
  // Not wired yet; the call goes here: RunConfig();
}

}  // namespace

cli::Command configCmd{
    .use = "config",
    .short_help = "Create or update the local configuration",
    .run = runConfigCmd,
};

void registerConfigCmd() { rootCmd.AddCommand(&configCmd); }

}  // namespace korvane
