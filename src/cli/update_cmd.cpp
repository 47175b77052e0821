/*
 * Adds the update command, whose --version flag is bound to update_version, the variable the
 * handler passes to RunUpdate.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/update.hpp"

namespace korvane {

std::string update_version = "latest";

namespace {

void RunUpdateCmd(cli::Command&, std::vector<std::string>) { RunUpdate(update_version); }

}  // namespace

cli::Command update_cmd{
    .use = "update",
    .short_help = "Download the latest binary and restart the service",
    .example = "  korvane update\n  korvane update --version v1.2.3",
    .run = RunUpdateCmd,
};

void RegisterUpdateCmd() {
  // The default given here repeats the initial value of update_version; change both together, or
  // the two will disagree.
  update_cmd.Flags().String("version", 0, "latest",
                            "Version to download (e.g. v1.2.3), defaults to latest",
                            &update_version);
  root_cmd.AddCommand(&update_cmd);
}

}  // namespace korvane
