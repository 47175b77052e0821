#include "core/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "core/fd_io.hpp"
#include "core/text.hpp"

extern char** environ;

namespace korvane {

namespace {

constexpr const char* kNullDevice = "/dev/null";

Error NotFound(std::string_view name) {
  static const auto kDetail = std::make_shared<const NotFoundDetail>();
  std::string msg = "exec: \"";
  msg.append(name).append("\": executable file not found in $PATH");
  return Error(std::move(msg), kDetail);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owns the spawn attributes and file actions so every exit path frees them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// While it lives, SIGTERM and SIGHUP are held back (blocked) instead of
// ending this process, and so is SIGCHLD; Wait then takes them one at a time
// with sigwaitinfo and passes the first two on to the child, until the child
// has ended. No handler runs and no thread waits: the signals are taken in
// the ordinary flow of the program. One that arrives while the child is
// being started reaches it as soon as it exists. A signal this process
// ignores (under nohup, say) stays ignored. The child itself starts with
// default dispositions and an empty mask (see Spawn), so it ends on them as
// it would without us.
class SignalForwarding {
 public:
  SignalForwarding() {
    sigemptyset(&forwarded_);
    for (int sig : {SIGTERM, SIGHUP}) {
      struct sigaction current {};
      ::sigaction(sig, nullptr, &current);
      if (current.sa_handler != SIG_IGN) sigaddset(&forwarded_, sig);
    }
    waited_ = forwarded_;
    sigaddset(&waited_, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &waited_, &saved_mask_);
  }
  ~SignalForwarding() { ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  // Waits for child to end, passing SIGTERM and SIGHUP on to it meanwhile;
  // its wait status.
  Result<int> Wait(pid_t child) {
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(child, &status, WNOHANG);
      if (got == child) return status;
      if (got < 0 && errno != EINTR) return Fail(Error::FromErrno("wait", errno));
      int sig = ::sigwaitinfo(&waited_, nullptr);
      if (sig > 0 && sig != SIGCHLD) ::kill(child, sig);
    }
  }

 private:
  sigset_t forwarded_;
  sigset_t waited_;
  sigset_t saved_mask_;
};

// What a child's wait status says, as a Status.
Status StatusOfChild(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Fail(
        Error("exit status " + std::to_string(code), std::make_shared<ExitDetail>(code, 0)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return Fail(Error("signal: " + SignalName(sig), std::make_shared<ExitDetail>(-1, sig)));
  }
  return Fail("wait: unexpected child status " + std::to_string(status));
}

Status WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
  return StatusOfChild(status);
}

// Starts argv with stdin on the null device; capture_fd, when not -1, becomes
// the child's standard output.
Result<pid_t> Spawn(std::span<const std::string> argv, RunOptions opts, int capture_fd) {
  if (argv.empty()) return Fail("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) return Fail(std::move(path.error()));

  SpawnSetup setup;
  auto* actions = &setup.actions_;
  posix_spawn_file_actions_addopen(actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  if (capture_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, capture_fd, STDOUT_FILENO);
  } else if (opts.out == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  if (opts.err == Stream::kDiscard) {
    posix_spawn_file_actions_addopen(actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);
  }

  // The child starts with default signal handling and nothing blocked, even
  // if this process ignores SIGPIPE, keeps SIGINT for a signal thread or
  // holds SIGTERM back to pass it on: a Ctrl-C or a SIGTERM must still end
  // journalctl.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Our own buffered lines must come out before anything the child prints.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), actions, &setup.attr_, args.data(), environ);
  if (rc != 0) return Fail(Error::FromErrno("exec", *path, rc));
  return pid;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return Fail(NotFound(name));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  if (dirs.empty()) return Fail(NotFound(name));
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? "." : dir);
    candidate.append("/").append(name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(NotFound(name));
}

Status RunProgram(std::span<const std::string> argv, RunOptions opts) {
  std::optional<SignalForwarding> forwarding;
  if (opts.forward_signals) forwarding.emplace();
  auto pid = Spawn(argv, opts, -1);
  if (!pid) return Fail(std::move(pid.error()));
  if (!forwarding) return WaitFor(*pid);
  auto status = forwarding->Wait(*pid);
  if (!status) return Fail(std::move(status.error()));
  return StatusOfChild(*status);
}

Result<std::string> RunProgramCapture(std::span<const std::string> argv, Stream err,
                                      std::size_t max_bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  auto pid = Spawn(argv, RunOptions{.out = Stream::kPassThrough, .err = err}, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(std::move(pid.error()));
  }

  std::string out;
  auto got = ReadAll(fds[0], out, "pipe", max_bytes);
  // Closing our end makes a child that keeps writing fail instead of block.
  ::close(fds[0]);
  auto waited = WaitFor(*pid);
  if (got && *got == ReadStop::kLimit) {
    return Fail("output of " + argv[0] + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (!got) return Fail(std::move(got.error()));
  if (!waited) return Fail(std::move(waited.error()));
  return out;
}

std::string SignalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string name = descr;
  if (!name.empty()) name[0] = AsciiLower(name[0]);
  return name;
}

}  // namespace korvane
