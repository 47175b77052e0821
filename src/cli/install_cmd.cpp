/*
 * Defines the `install` command, whose handler ignores its arguments and calls RunInstall;
 * RegisterInstallCmd places it under root_cmd.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunInstallCmd(cli::Command&, std::vector<std::string>) { RunInstall(); }

}  // namespace

cli::Command install_cmd{
    .use = "install",
    .short_help = "Install and start the systemd service",
    .run = RunInstallCmd,
};

void RegisterInstallCmd() { root_cmd.AddCommand(&install_cmd); }

}  // namespace korvane
