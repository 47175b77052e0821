#pragma once

// The command records of this program and their registrations, one file
// each; InitProcessState registers them on rootCmd in this order.

#include <string>

#include "cli/command.hpp"

namespace korvane {

extern cli::Command rootCmd;

extern cli::Command configCmd;
extern cli::Command daemonCmd;
extern cli::Command installCmd;
extern cli::Command logsCmd;
extern cli::Command restartCmd;
extern cli::Command startCmd;
extern cli::Command statusCmd;
extern cli::Command stopCmd;
extern cli::Command uninstallCmd;
extern cli::Command updateCmd;
extern cli::Command validateCmd;
extern cli::Command versionCmd;

// The version `update` downloads; bound to its "version" flag.
extern std::string updateVersion;

void RegisterConfigCmd();
void RegisterDaemonCmd();
void RegisterInstallCmd();
void RegisterLogsCmd();
void RegisterRestartCmd();
void RegisterStartCmd();
void RegisterStatusCmd();
void RegisterStopCmd();
void RegisterUninstallCmd();
void RegisterUpdateCmd();
void RegisterValidateCmd();
void RegisterVersionCmd();

// Runs one command line on rootCmd with the given output streams and
// returns the exit status the command tree decided (1: line rejected).
int ExecuteArgs(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvane
