/*
 * Adds the start command to the command tree; status 0 from RunStart lets the handler return,
 * another one goes to cli::ExitProcess.
 */
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "service/install.hpp"

namespace korvane {

namespace {

void RunStartCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunStart(); status != 0) cli::ExitProcess(status);
}

}  // namespace

cli::Command start_cmd{
    .use = "start",
    .short_help = "Start the korvane service",
    .run = RunStartCmd,
};

void RegisterStartCmd() { root_cmd.AddCommand(&start_cmd); }

}  // namespace korvane
