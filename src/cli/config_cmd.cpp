#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "config/dialogue.hpp"

namespace korvane {

namespace {

void runConfigCmd(cli::Command&, std::vector<std::string>) {
  RunConfig();  // reports everything itself; the exit status stays 0
}

}  // namespace

cli::Command configCmd{
    .use = "config",
    .short_help = "Create or update the local configuration",
    .run = runConfigCmd,
};

void RegisterConfigCmd() { rootCmd.AddCommand(&configCmd); }

}  // namespace korvane
