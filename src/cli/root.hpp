#pragma once

namespace korvane {

// Creates the process-wide state once, in order: the logger, the standard
// input reader, the incident-mapping table and patterns, then the command
// tree's registrations.
void InitProcessState();

// Runs the command tree over the process's arguments. Exits with status 1
// when the command line is rejected; otherwise returns.
void Execute(int argc, char** argv);

}  // namespace korvane
