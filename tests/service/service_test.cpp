/*
 * Checks three parts of the service code: writing the systemd unit file, building the download URL
 * for an update, and parsing a published checksum. The unit file tests share a fixture that
 * supplies a temporary directory; they call WriteUnitFile and then inspect the bytes, the mode,
 * the error text or what systemd-analyze says. The URL and checksum tests only compare strings and
 * touch no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.hpp"
#include "service/install.hpp"
#include "service/update.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;

class UnitFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"korvane-service"};
  // Initialised from tmp_, so it must stay declared after it; members are built in declaration
  // order.
  fs::path dir_ = tmp_.path();
};

TEST_F(UnitFileTest, WrittenByteForByteAndRewrittenWhenPresent) {
  const fs::path unit = dir_ / "korvane.service";
  std::ofstream(unit) << std::string(500, 'x');  // longer than the unit: must be truncated
  ASSERT_TRUE(
      WriteUnitFile(unit.string(), "/usr/local/bin/korvane", "/var/lib/prometheus/node-exporter")
          .has_value());
  // The whole text is compared, so any change to the template must be repeated here. The second
  // argument ends up in ExecStart with " daemon" appended, the third in ReadWritePaths. The "-"
  // before that path tells systemd to ignore it if it is missing. The "~" filter line removes
  // calls from the set allowed by the line above it, so their order matters.
  EXPECT_EQ(ReadFile(unit),
            "[Unit]\n"
            "Description=korvane File Listener\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/usr/local/bin/korvane daemon\n"
            "WatchdogSec=30s\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "User=root\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=CAP_DAC_OVERRIDE\n"
            "ProtectSystem=full\n"
            "ReadWritePaths=-/var/lib/prometheus/node-exporter\n"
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
            "SystemCallErrorNumber=EPERM\n"
            "LogRateLimitIntervalSec=30s\n"
            "LogRateLimitBurst=200000\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  const fs::path fresh = dir_ / "fresh.service";
  // A fixed umask keeps the mode check independent of the environment: 0666 masked with 022 gives
  // 0644.
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteUnitFile(fresh.string(), "/x", "/y").has_value());
  ::umask(old);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));
}

TEST_F(UnitFileTest, MissingDirectoryIsAnOpenError) {
  // The parent "no" is never created, so opening the file fails.
  const std::string path = (dir_ / "no" / "korvane.service").string();
  auto st = WriteUnitFile(path, "/usr/local/bin/korvane", "/y");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + path + ": no such file or directory");
}

TEST_F(UnitFileTest, PassesSystemdVerification) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // verify wants ExecStart to exist, so point it at a real executable here.
  const fs::path program = dir_ / "korvane";
  std::ofstream(program) << "#!/bin/sh\n";
  // A file made through ofstream has no execute bits, so they are added here.
  fs::permissions(program, fs::perms(0755));
  const fs::path unit = dir_ / "korvane.service";
  ASSERT_TRUE(WriteUnitFile(unit.string(), program.string(), "/nonexistent/textfile").has_value());
  const fs::path log = dir_ / "verify.log";
  const std::string cmd = "systemd-analyze verify " + unit.string() + " >" + log.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(log);
  // Exit status 0 is not enough: a warning printed by verify also fails the test.
  EXPECT_EQ(ReadFile(log), "");
}

TEST(UpdateUrlTest, VersionAndArchitectureAreInsertedUnchanged) {
  const std::string base = "https://r.example/api/packages/talmora-admin/generic/talmora-korvane";
  // The version goes in as given: "latest" gains no prefix and "v1.2.3" keeps its "v".
  EXPECT_EQ(UpdateUrl(base, "latest", "amd64"), base + "/latest/korvane-amd64");
  EXPECT_EQ(UpdateUrl(base, "v1.2.3", "arm64"), base + "/v1.2.3/korvane-arm64");
}

TEST(ParseChecksumTest, AcceptsOnlyALeadingSha256HexDigest) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Text may follow the digest but not precede it. The last case swaps the character at index 40
  // for "g", and 40 + 1 + 23 is still 64, so only the non-hex character can cause the rejection.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {lower, true},
      {upper, true},
      {lower + "  korvane-amd64\n", true},
      {lower + "\n", true},
      {lower.substr(0, 63), false},
      {"", false},
      {" " + lower, false},
      {"<html>" + lower, false},
      {lower.substr(0, 40) + "g" + lower.substr(41), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseChecksum(c.text);
    // ASSERT ends the test on a mismatch, so an empty result is never dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // Comparing with lower also for the upper-case input shows that the digest is normalised to
      // lower case.
      EXPECT_EQ(*got, lower);
    }
  }
}

}  // namespace
}  // namespace korvane
