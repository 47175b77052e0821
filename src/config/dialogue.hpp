#pragma once

#include <cstdio>

#include "config/config.hpp"
#include "core/prompt.hpp"

namespace korvane {

// The config command: asks the five settings (current values as defaults),
// normalises and validates the answers, saves the file and creates the
// directories. Reports on standard output; never fails the process.
void RunConfig();
// The same over an explicit reader and output stream.
void RunConfig(BufferedReader& in, std::FILE* out);

// Asks the five questions in order and returns the answers.
Config PromptConfigFields(Config current, BufferedReader& in, std::FILE* out);

// EnsureDir on json_dir, then pdf_dir and quarantine_dir when set; prints a
// warning line per failure and carries on.
void CreateConfigDirs(Config cfg, std::FILE* out);

}  // namespace korvane
