#include "core/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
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

// The child that SIGTERM and SIGHUP are passed on to; 0 while there is none.
std::atomic<pid_t> forward_target{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void ForwardSignal(int sig) {
  const int saved_errno = errno;
  if (pid_t pid = forward_target.load(); pid > 0) ::kill(pid, sig);
  errno = saved_errno;
}

// While it lives, SIGTERM and SIGHUP go to the child named by ForwardTo
// instead of ending this process. Until then they are held back, so one that
// arrives while the child is being started reaches it as soon as it exists.
// The child itself starts with default dispositions and an empty mask (see
// Spawn), so it ends on them as it would without us.
class SignalForwarding {
 public:
  SignalForwarding() {
    sigemptyset(&held_);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
      if (saved_[i].sa_handler != SIG_IGN) sigaddset(&held_, kSignals[i]);
    }
    ::pthread_sigmask(SIG_BLOCK, &held_, &saved_mask_);
    struct sigaction forward {};
    forward.sa_handler = ForwardSignal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
      if (sigismember(&held_, sig) == 1) ::sigaction(sig, &forward, nullptr);
    }
  }
  ~SignalForwarding() {
    ::pthread_sigmask(SIG_BLOCK, &held_, nullptr);
    forward_target.store(0);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (sigismember(&held_, kSignals[i]) == 1) ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  // Starts passing signals on to child, those held back so far included.
  void ForwardTo(pid_t child) {
    forward_target.store(child);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

 private:
  static constexpr std::array<int, 2> kSignals = {SIGTERM, SIGHUP};
  sigset_t held_;
  sigset_t saved_mask_;
  std::array<struct sigaction, 2> saved_;
};

Status WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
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
  if (forwarding) forwarding->ForwardTo(*pid);
  return WaitFor(*pid);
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
  if (!name.empty()) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  return name;
}

}  // namespace korvane
