#pragma once

#include <chrono>
#include <string_view>

// Fixed install locations, chosen when the program is built. The real program
// gets the system paths; the test build gets paths inside its build tree (and
// a short wait where the real program waits for systemd).
namespace korvane::paths {

std::string_view ConfigFile();        // /etc/talmora-korvane.json
std::string_view UnitFile();          // /etc/systemd/system/korvane.service
std::string_view InstalledProgram();  // /usr/local/bin/korvane
std::string_view StateFile();         // /var/lib/korvane/state
std::string_view LedgerFile();        // /var/lib/korvane/ledger.db
std::string_view UpdateBaseUrl();     // https://<registry>/api/packages/...
// Where node_exporter's textfile collector reads metrics (Debian's
// default), unless KORVANE_TEXTFILE_DIR says otherwise.
std::string_view TextfileDir();       // /var/lib/prometheus/node-exporter

// How long `install` gives a started service before asking whether it is
// still running: 2 s.
std::chrono::milliseconds StartCheckDelay();

}  // namespace korvane::paths
