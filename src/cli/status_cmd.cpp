/*
 * Adds the status command to the command tree; the handler takes no status from RunStatus and sets
 * no exit status itself.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunStatusCmd(cli::Command&, std::vector<std::string>) { RunStatus(); }

}  // namespace

cli::Command status_cmd{
    .use = "status",
    .short_help = "Show the status of the korvane service",
    .run = RunStatusCmd,
};

void RegisterStatusCmd() { root_cmd.AddCommand(&status_cmd); }

}  // namespace korvane
