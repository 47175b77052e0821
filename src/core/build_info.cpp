/*
 * Supplies the version text from the KORVANE_VERSION macro.
 */
#include "core/build_info.hpp"

namespace korvane {

std::string_view Version() { return KORVANE_VERSION; }

}  // namespace korvane
