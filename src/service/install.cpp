#include "service/install.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"

namespace korvane {

namespace {

// Most systemctl answers are short words ("active", "failed").
constexpr std::size_t kMaxSystemctlAnswer = 4096;

// Runs one external program with its output passed through and reports the
// exit status the shortcut commands use. A SIGTERM or SIGHUP (a closed
// session) is passed on to the program, so none is left running without us.
int RunPassThrough(std::vector<std::string> argv) {
  return RunProgram(argv, {.forward_signals = true}) ? 0 : 1;
}

Status RunSystemctlChecked(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return RunProgram(args, {.out = Stream::kDiscard, .err = Stream::kDiscard});
}

// Whether systemctl reports the service as active. Any other answer, and no
// answer at all, counts as not running.
bool ServiceIsActive() {
  const std::vector<std::string> argv{"systemctl", "is-active", std::string(kServiceName)};
  auto answer = RunProgramCapture(argv, Stream::kDiscard, kMaxSystemctlAnswer);
  return answer && TrimSpace(*answer) == "active";
}

void PrintFailure(std::string_view label, const Error& e) {
  std::cout << label << ' ' << e.Message() << '\n';
}

}  // namespace

std::string UnitFileContent(std::string_view program, std::string_view textfile_dir) {
  std::string text =
      "[Unit]\n"
      "Description=korvane File Listener\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      // The daemon says when it is ready (every directory watched), so
      // `systemctl start` returns once nothing written can be missed, and
      // pings the watchdog from its event loop: a loop that hangs is
      // restarted like a daemon that died.
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=";
  text.append(program);
  text.append(
      " daemon\n"
      "WatchdogSec=30s\n"
      "Restart=always\n"
      // A pause between restarts keeps a daemon that keeps failing (say, for
      // want of a configuration) under systemd's start-rate limit, so the
      // unit never gives up for good.
      "RestartSec=5\n"
      "User=root\n"
      // The daemon runs as root only to reach the configured directories,
      // whoever owns them, and /var/lib/korvane; everything else root could
      // do is taken away. The directories may lie anywhere (under /home,
      // /srv, /tmp, /mnt, ...), hence no ProtectHome= and no PrivateTmp=;
      // ProtectSystem=full leaves only /usr, /boot, /efi and /etc read-only,
      // of which the daemon only reads its configuration file.
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=CAP_DAC_OVERRIDE\n"
      "ProtectSystem=full\n"
      // Writable under ProtectSystem=full already; named so that a drop-in
      // with ProtectSystem=strict keeps the metrics, and "-" lets a machine
      // without node_exporter start the unit all the same.
      "ReadWritePaths=-");
  text.append(textfile_dir);
  text.append(
      "\n"
      "PrivateDevices=yes\n"
      "PrivateMounts=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged\n"
      // A call outside the filter fails with an error the daemon logs
      // rather than killing it.
      "SystemCallErrorNumber=EPERM\n"
      // Every file's outcome must stay in the journal. A backlog delivered at
      // once logs three records per file, far past journald's default of
      // 10,000 in 30 s; this allows a 50,000-file backlog in one interval and
      // still cuts off a daemon that logs in a loop.
      "LogRateLimitIntervalSec=30s\n"
      "LogRateLimitBurst=200000\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  return text;
}

Status WriteUnitFile(std::string_view path, std::string_view program,
                     std::string_view textfile_dir) {
  return WriteFileAtomic(std::string(path), UnitFileContent(program, textfile_dir),
                         {.mode = 0644, .keep_existing = true});
}

void RunInstall() {
  std::cout << "Setting up systemd service...\n";
  if (auto st = WriteUnitFile(paths::UnitFile(), paths::InstalledProgram(), paths::TextfileDir());
      !st) {
    PrintFailure("Failed to write service file (sudo required):", st.error());
    return;
  }
  if (auto st = RunSystemctlChecked({"daemon-reload"}); !st) {
    PrintFailure("Failed to reload systemd:", st.error());
    return;
  }
  if (auto st = RunSystemctlChecked({"enable", std::string(kServiceName)}); !st) {
    PrintFailure("Failed to enable service:", st.error());
    return;
  }
  if (auto st = RunSystemctlChecked({"start", std::string(kServiceName)}); !st) {
    PrintFailure("Failed to start service:", st.error());
    return;
  }
  std::cout << "Service installed and started successfully.\n";
  std::cout.flush();
  // A daemon that dies at once (no configuration, say) still starts fine as
  // far as systemctl start is concerned: look again a moment later.
  std::this_thread::sleep_for(paths::StartCheckDelay());
  if (!ServiceIsActive()) {
    std::cout << "Warning: the service is not running. See 'korvane logs' for why.\n";
  }
}

void RunSystemctl(std::span<const std::string> args) {
  (void)RunSystemctlChecked(std::vector<std::string>(args.begin(), args.end()));
}

void RunUninstall() {
  std::cout << "Running uninstall...\n";
  const std::string service(kServiceName);
  RunSystemctl(std::vector<std::string>{"stop", service});
  RunSystemctl(std::vector<std::string>{"disable", service});
  const std::string unit(paths::UnitFile());
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) {
    PrintFailure("Warning: failed to remove service file:",
                 Error::FromErrno("remove", unit, errno));
  }
  RunSystemctl(std::vector<std::string>{"daemon-reload"});
  std::cout << "Service removed from systemd. To delete the binary, run 'sudo rm "
            << paths::InstalledProgram() << "'.\n";
}

int RunStart() { return RunPassThrough({"systemctl", "start", std::string(kServiceName)}); }
int RunStop() { return RunPassThrough({"systemctl", "stop", std::string(kServiceName)}); }
int RunRestart() { return RunPassThrough({"systemctl", "restart", std::string(kServiceName)}); }

int RunStatus() {
  RunPassThrough({"systemctl", "status", std::string(kServiceName)});
  return 0;
}

int RunLogs() {
  return RunPassThrough({"journalctl", "-u", std::string(kServiceName), "-f", "-n", "50"});
}

}  // namespace korvane
