#include "cli/root.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/logger.hpp"
#include "core/prompt.hpp"
#include "incident/mapper.hpp"

namespace korvane {

cli::Command root_cmd{
    .use = "korvane",
    .aliases = {"talmora-korvane", "qvk", "tmqvk", "korvq"},
    .short_help = "Watches directories and uploads files to APIs",
    .long_help =
        "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to "
        "the Talmora API.",
};

void InitProcessState() {
  logger();
  StdinReader();
  InitIncidentMapping();
  // Suggestions for a mistyped command come in this order.
  RegisterConfigCmd();
  RegisterDaemonCmd();
  RegisterInstallCmd();
  RegisterLogsCmd();
  RegisterRestartCmd();
  RegisterStartCmd();
  RegisterStatusCmd();
  RegisterStopCmd();
  RegisterUninstallCmd();
  RegisterUpdateCmd();
  RegisterValidateCmd();
  RegisterVersionCmd();
}

int ExecuteArgs(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return cli::Run(root_cmd, args, out, err);
}

void Execute(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = ExecuteArgs(args, std::cout, std::cerr);
  if (status != 0) cli::ExitProcess(status);
  std::cout.flush();
}

}  // namespace korvane
