#include "cli/root.hpp"

#include "core/logger.hpp"

namespace korvane {

void InitProcessState() { logger(); }

void Execute(int, char**) {}

}  // namespace korvane
