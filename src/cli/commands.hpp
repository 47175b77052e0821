#pragma once

// The command records of this program and their registrations, one file
// each; InitProcessState registers them on root_cmd in this order.

#include <string>

#include "cli/command.hpp"

namespace korvane {

extern cli::Command root_cmd;

extern cli::Command config_cmd;
extern cli::Command daemon_cmd;
extern cli::Command install_cmd;
extern cli::Command logs_cmd;
extern cli::Command restart_cmd;
extern cli::Command start_cmd;
extern cli::Command status_cmd;
extern cli::Command stop_cmd;
extern cli::Command uninstall_cmd;
extern cli::Command update_cmd;
extern cli::Command validate_cmd;
extern cli::Command version_cmd;

// The version `update` downloads; bound to its "version" flag.
extern std::string update_version;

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

// Runs one command line on root_cmd with the given output streams and
// returns the exit status the command tree decided (1: line rejected).
int ExecuteArgs(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvane
