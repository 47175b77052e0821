#pragma once

namespace korvane {

// The long-running mode: loads and validates the configuration, watches the
// configured directories and uploads new or changed files until SIGINT or
// SIGTERM, then shuts down gracefully and returns. A fatal start-up error is
// logged and ends the process with exit status 1.
void RunDaemon();

}  // namespace korvane
