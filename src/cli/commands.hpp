#pragma once

// The command records of this program: the root and one table row per
// command under it (commands.cpp). Adding a command is adding a row.

#include <string>

#include "cli/command.hpp"

namespace korvane {

extern cli::Command root_cmd;

// Puts the table's commands under root_cmd; suggestions for a mistyped
// command come in the table's order.
void RegisterCommands();

// The version `update` downloads; bound to its "version" flag.
extern std::string update_version;
// Whether `validate` also reaches the API; bound to its "online" flag.
extern bool validate_online;

// Rows of the table by name, for callers that reach one command directly
// (the tests put a recorder in place of an action).
extern cli::Command& config_cmd;
extern cli::Command& daemon_cmd;
extern cli::Command& install_cmd;
extern cli::Command& logs_cmd;
extern cli::Command& queue_cmd;
extern cli::Command& resend_cmd;
extern cli::Command& restart_cmd;
extern cli::Command& start_cmd;
extern cli::Command& status_cmd;
extern cli::Command& stop_cmd;
extern cli::Command& uninstall_cmd;
extern cli::Command& update_cmd;
extern cli::Command& validate_cmd;
extern cli::Command& version_cmd;

}  // namespace korvane
