/*
 * Adds the validate command; a nonzero status from RunValidate ends the process through std::exit,
 * which flushes stdio and destroys static objects but not locals.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "config/validate.hpp"

namespace korvane {

namespace {

void RunValidateCmd(cli::Command&, std::vector<std::string>) {
  if (int status = RunValidate(); status != 0) std::exit(status);
}

}  // namespace

cli::Command validate_cmd{
    .use = "validate",
    .short_help = "Validate configuration and directory accessibility",
    .run = RunValidateCmd,
};

void RegisterValidateCmd() { root_cmd.AddCommand(&validate_cmd); }

}  // namespace korvane
