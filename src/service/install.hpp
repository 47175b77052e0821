#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

// The systemd service of the daemon: its unit file and thin shortcuts to
// systemctl and journalctl. Messages go to standard output; the external
// programs' output is passed through or discarded as each command needs.
namespace korvane {

inline constexpr std::string_view kServiceName = "korvane.service";

// The unit file's text, with program as the ExecStart binary and
// textfile_dir (node_exporter's, for the metrics) writable when it exists.
std::string UnitFileContent(std::string_view program, std::string_view textfile_dir);

// Writes the unit file for program to path atomically (WriteFileAtomic,
// core/fs.hpp): a new file gets mode 0644, an existing one keeps its mode
// and owner, and a link is written through to its target.
Status WriteUnitFile(std::string_view path, std::string_view program,
                     std::string_view textfile_dir);

// The `install` command: writes the unit file, reloads systemd, enables and
// starts the service, stopping at the first failed step. Always succeeds as
// a command; failures are reported as lines. After a successful start it
// waits paths::StartCheckDelay() and warns when the service is no longer
// active.
void RunInstall();

// The `uninstall` command: stops, disables and forgets the service, going
// through every step whatever happens.
void RunUninstall();

// Runs `systemctl args...` with its output discarded and ignores the result.
void RunSystemctl(std::span<const std::string> args);

// The service shortcuts. Output of systemctl/journalctl is passed through,
// and so are SIGTERM and SIGHUP while it runs;
// each returns the process exit status: 1 when the external program failed
// or is missing, else 0. `status` always returns 0: systemctl signals a
// stopped service with a non-zero status, which is no failure of ours.
int RunStart();
int RunStop();
int RunRestart();
int RunStatus();
int RunLogs();

}  // namespace korvane
