/*
 * Adds the uninstall command to the command tree; the handler ignores its arguments and passes no
 * status on from RunUninstall.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunUninstallCmd(cli::Command&, std::vector<std::string>) { RunUninstall(); }

}  // namespace

cli::Command uninstall_cmd{
    .use = "uninstall",
    .short_help = "Remove the service from systemd",
    .run = RunUninstallCmd,
};

void RegisterUninstallCmd() { root_cmd.AddCommand(&uninstall_cmd); }

}  // namespace korvane
