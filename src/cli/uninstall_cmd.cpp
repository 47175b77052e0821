#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runUninstallCmd(cli::Command&, std::vector<std::string>) { RunUninstall(); }

}  // namespace

cli::Command uninstallCmd{
    .use = "uninstall",
    .short_help = "Remove the service from systemd",
    .run = runUninstallCmd,
};

void RegisterUninstallCmd() { rootCmd.AddCommand(&uninstallCmd); }

}  // namespace korvane
