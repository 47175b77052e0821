/*
 * Hands out the file locations, the update address and the start-check delay as the KORVANE_
 * macros fix them at compile time. Changing one means rebuilding; the delay macro counts
 * milliseconds.
 */
#include "core/paths.hpp"

namespace korvane::paths {

std::string_view ConfigFile() { return KORVANE_CONFIG_FILE; }
std::string_view UnitFile() { return KORVANE_UNIT_FILE; }
std::string_view InstalledProgram() { return KORVANE_INSTALLED_PROGRAM; }
std::string_view StateFile() { return KORVANE_STATE_FILE; }
std::string_view LedgerFile() { return KORVANE_LEDGER_FILE; }
std::string_view UpdateBaseUrl() { return KORVANE_UPDATE_BASE_URL; }
std::string_view TextfileDir() { return KORVANE_TEXTFILE_DIR; }
std::chrono::milliseconds StartCheckDelay() {
  return std::chrono::milliseconds(KORVANE_START_CHECK_DELAY_MS);
}

}  // namespace korvane::paths
