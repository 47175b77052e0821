#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void runInstallCmd(cli::Command&, std::vector<std::string>) { RunInstall(); }

}  // namespace

cli::Command installCmd{
    .use = "install",
    .short_help = "Install and start the systemd service",
    .run = runInstallCmd,
};

void RegisterInstallCmd() { rootCmd.AddCommand(&installCmd); }

}  // namespace korvane
