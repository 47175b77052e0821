/*
 * Sets up process-wide state and runs the command tree; InitProcessState has to come before
 * Execute, because it registers the commands.
 */
#include "cli/root.hpp"

#include <iostream>

#include "cli/commands.hpp"
#include "core/logger.hpp"
#include "core/prompt.hpp"
#include "incident/mapper.hpp"

namespace korvane {

void InitProcessState() {
  logger();
  StdinReader();
  InitIncidentMapping();
  RegisterCommands();
}

int ExecuteArgs(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return cli::Run(root_cmd, args, out, err);
}

void Execute(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is simply empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = ExecuteArgs(args, std::cout, std::cerr);
  if (status != 0) cli::ExitProcess(status);
  std::cout.flush();
}

}  // namespace korvane
