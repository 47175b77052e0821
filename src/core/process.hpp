#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Runs external programs (systemctl, journalctl, curl) the one way this
// program does it: an argument vector and no shell, the program found through
// PATH, standard input on the null device, and the caller choosing per stream
// whether the user sees the output.
namespace korvane {

enum class Stream {
  kPassThrough,  // the child writes to this process's own stream
  kDiscard,      // the child writes to /dev/null
};

struct RunOptions {
  Stream out = Stream::kPassThrough;
  Stream err = Stream::kPassThrough;
  // SIGTERM and SIGHUP that reach this process while the program runs are
  // passed on to it instead of ending this process, so the two end together
  // (a closed terminal session leaves no program behind). Signals this
  // process ignores stay ignored. For a single-threaded caller only.
  bool forward_signals = false;
};

// Attached to the error of a program that ran and failed.
struct ExitDetail final : ErrorDetail {
  ExitDetail(int exit_code, int signal) : exit_code(exit_code), signal(signal) {}
  int exit_code;  // -1 when ended by a signal
  int signal;     // 0 when it exited
};

// Attached to the error of a program that is not in the PATH.
class NotFoundDetail final : public ErrorDetail {};

// The executable that argv[0] names: a name with a "/" is taken as it
// stands, anything else is searched in the directories of PATH.
Result<std::string> LookPath(std::string_view name);

// Runs argv (argv[0] is the program) and waits for it. Fails with
// "exit status N" for a non-zero exit, "signal: <name>" for a signal (e.g.
// "signal: killed"), and `exec: "<name>": executable file not found in $PATH`
// when the program cannot be found.
Status RunProgram(std::span<const std::string> argv, RunOptions opts = {});

// Like RunProgram, with standard output collected into memory instead. More
// than max_bytes of output is a failure; the child is not waited on forever
// for output nobody will read.
Result<std::string> RunProgramCapture(std::span<const std::string> argv, Stream err,
                                      std::size_t max_bytes);

// "signal: " text of a signal number: the system's description, first
// letter lower-cased ("killed", "terminated", "interrupt").
std::string SignalName(int sig);

}  // namespace korvane
