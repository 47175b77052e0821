#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "config/dialogue.hpp"

namespace korvane {

namespace {

void RunConfigCmd(cli::Command&, std::vector<std::string>) {
  RunConfig();  // reports everything itself; the exit status stays 0
}

}  // namespace

cli::Command config_cmd{
    .use = "config",
    .short_help = "Create or update the local configuration",
    .run = RunConfigCmd,
};

void RegisterConfigCmd() { root_cmd.AddCommand(&config_cmd); }

}  // namespace korvane
