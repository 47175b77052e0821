/*
 * Runs the interactive configuration: the loaded values become the defaults of five prompts, and
 * the answers are normalised, validated, saved and given their directories, in that order. A
 * failure in one of the first three steps prints a line and returns, so refused answers never
 * replace the file. A directory that cannot be created only causes a warning.
 */
#include "config/dialogue.hpp"

#include <string>
#include <vector>

#include "config/validate.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"

namespace korvane {

namespace {

void PrintLine(std::FILE* out, std::string_view line) {
  // Written by length, since a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

Config PromptConfigFields(Config current, BufferedReader& in, std::FILE* out) {
  Config next;
  next.api_url = PromptField(in, out, "Talmora WebAPI URL", current.api_url, false);
  // The key is a secret: its prompt shows asterisks, never the key.
  next.api_key = PromptField(in, out, "API Key", current.api_key, false, /*secret=*/true);
  // A control character would break the request's header line: ask again
  // while there is input to answer, never echoing what was typed.
  while (HasControlCharacter(next.api_key) && !in.AtEnd()) {
    PrintLine(out, "The API key must not contain control characters. Please enter it again.");
    // A stored key that itself has a control character is not offered as the default, or pressing
    // Enter would bring it back and the question would repeat.
    std::string_view keep = HasControlCharacter(current.api_key)
                                ? std::string_view()
                                : std::string_view(current.api_key);
    next.api_key = PromptField(in, out, "API Key", keep, false, /*secret=*/true);
  }
  next.json_dir =
      PromptField(in, out, "Path to JSON directory (e.g. /home/pi/jsons)", current.json_dir, false);
  next.pdf_dir = PromptField(in, out, "Path to PDF directory (optional, e.g. /home/pi/pdfs)",
                             current.pdf_dir, true);
  next.quarantine_dir =
      PromptField(in, out, "Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
                  current.quarantine_dir, true);
  return next;
}

void CreateConfigDirs(Config cfg, std::FILE* out) {
  // json_dir is listed even when empty, unlike the two optional directories.
  std::vector<std::string> dirs{cfg.json_dir};
  if (!cfg.pdf_dir.empty()) dirs.push_back(cfg.pdf_dir);
  if (!cfg.quarantine_dir.empty()) dirs.push_back(cfg.quarantine_dir);
  for (const std::string& d : dirs) {
    if (Status st = EnsureDir(d); !st) {
      PrintLine(out, "Warning: could not create directory " + d + ": " + st.error().Message());
    }
  }
}

void RunConfig(BufferedReader& in, std::FILE* out) {
  // A load error only means there is nothing (or only part) to offer.
  Config current = LoadConfig().cfg;
  PrintLine(out, "=== korvane configuration ===");
  // The hints depend on the URL and the key alone; a file holding only directories still offers
  // them as defaults, but without this text.
  if (!current.api_url.empty() || !current.api_key.empty()) {
    PrintLine(out, "Current values shown in [brackets]. Press Enter to keep, or type a new value.");
    PrintLine(out, "Optional fields: enter - to clear the current value.");
    PrintLine(out, "");
  }
  Config cfg = PromptConfigFields(current, in, out);
  if (Status st = NormalizeConfig(cfg); !st) {
    PrintLine(out, "Configuration is invalid: " + st.error().Message());
    return;
  }
  if (Status st = ValidateConfigAndCreateDirs(cfg); !st) {
    PrintLine(out, "Configuration is invalid: " + st.error().Message());
    return;
  }
  // Saved before CreateConfigDirs runs, so a directory problem there does not cost the operator
  // the answers.
  if (Status st = PersistConfig(cfg); !st) {
    PrintLine(out, "Failed to save config (did you run with sudo?): " + st.error().Message());
    return;
  }
  CreateConfigDirs(cfg, out);
  PrintLine(out, "Configuration saved successfully at " + std::string(paths::ConfigFile()));
}

void RunConfig() { RunConfig(StdinReader(), stdout); }

}  // namespace korvane
