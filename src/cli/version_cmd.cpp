/*
 * Adds the version command, which builds its version and platform text as one string and writes it
 * to cmd.Out(), the command's own output stream, instead of std::cout.
 */
#include <ostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/build_info.hpp"

namespace korvane {

namespace {

void RunVersionCmd(cli::Command& cmd, std::vector<std::string>) {
  std::string text = "korvane Version: ";
  text += Version();
  text += "\nArchitecture: ";
  text += kOS;
  text += '/';
  text += kArch;
  text += '\n';
  cmd.Out() << text;
}

}  // namespace

cli::Command version_cmd{
    .use = "version",
    .short_help = "Show the installed version",
    .run = RunVersionCmd,
};

void RegisterVersionCmd() { root_cmd.AddCommand(&version_cmd); }

}  // namespace korvane
