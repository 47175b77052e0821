/*
 * Sets up process state before the command runs; returning yields status 0.
 */
#include "cli/root.hpp"

int main(int argc, char** argv) {
  korvane::InitProcessState();
  korvane::Execute(argc, argv);
  return 0;
}
