#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvane {

// Creates the process-wide state once, in order: the logger, the standard
// input reader, the incident-mapping table and patterns, then the command
// tree's registrations.
void InitProcessState();

// Runs one command line on the command tree with the given output streams
// and returns the exit status the tree decided (1: line rejected).
int ExecuteArgs(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Runs the command tree over the process's arguments. Exits with status 1
// when the command line is rejected; otherwise returns.
void Execute(int argc, char** argv);

}  // namespace korvane
