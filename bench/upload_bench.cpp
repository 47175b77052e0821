// Upload throughput and the cost of waiting tasks, end to end over loopback.
//
//   BM_RefusedThenAccepted: 5,000 upload tasks start at once against a server
//     that refuses connections for 8 s and then accepts; every file must
//     arrive exactly once. Reports peak resident memory and peak threads.
//   BM_FastServer: 2,000 uploads against a server that answers at once.
//     Reports uploads per second and connections opened.
//
// The server runs in a child process (this program started again with
// --serve) so its threads and memory do not count. Uses the real pauses
// (1 s initial) and the real 30 s limit, as the daemon does, and like the
// daemon runs the uploads' loop and engine on this thread.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"
#include "core/event_loop.hpp"
#include "core/fs.hpp"
#include "core/logger.hpp"
#include "upload/http_engine.hpp"
#include "upload/uploader.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// ---- the server child ------------------------------------------------------

std::mutex g_mu;
std::unordered_map<std::string, int> g_bodies;
std::atomic<long> g_connections{0}, g_requests{0};

void ServeConnection(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    std::string head = buf.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (size_t p = head.find("\r\ncontent-length:"); p != std::string::npos) {
      length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    }
    while (buf.size() < head_end + 4 + length) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(g_mu);
      g_bodies[buf.substr(head_end + 4, length)]++;
    }
    g_requests++;
    buf.erase(0, head_end + 4 + length);
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (write(fd, kReply, sizeof kReply - 1) < 0) {
      close(fd);
      return;
    }
  }
}

int Serve(int port, int delay_ms) {
  // The parent closes our standard input when it is done: report and leave.
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    long distinct, dup = 0;
    {
      std::lock_guard lock(g_mu);
      distinct = static_cast<long>(g_bodies.size());
      for (auto& [b, n] : g_bodies) dup += n - 1;
    }
    std::printf("%ld %ld %ld %ld\n", g_connections.load(), g_requests.load(), distinct, dup);
    std::fflush(stdout);
    _exit(0);
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // refusing: nothing bound
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4096) != 0) {
    std::perror("bench server");
    return 1;
  }
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    g_connections++;
    std::thread(ServeConnection, c).detach();
  }
}

// ---- the measuring side ----------------------------------------------------

struct ServerChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  int port = 0;

  ServerChild(int delay_ms) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    port = ntohs(addr.sin_port);
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    std::string p = std::to_string(port), d = std::to_string(delay_ms);
    char self[] = "/proc/self/exe";
    char serve[] = "--serve";
    char* argv[] = {self, serve, p.data(), d.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    if (delay_ms == 0) std::this_thread::sleep_for(200ms);  // let it bind
  }

  // connections, requests, distinct bodies, duplicates
  std::vector<long> Finish() {
    close(in);
    char buf[256] = {};
    ssize_t n = read(out, buf, sizeof buf - 1);
    (void)n;
    close(out);
    int st;
    waitpid(pid, &st, 0);
    long a = 0, b = 0, c = 0, d = 0;
    std::sscanf(buf, "%ld %ld %ld %ld", &a, &b, &c, &d);
    return {a, b, c, d};
  }
};

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

// Samples the thread count while a run lasts.
struct ThreadPeak {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread t;
  ThreadPeak()
      : t([this] {
          while (!stop) {
            long n = StatusField("Threads:");
            if (n > peak) peak = n;
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~ThreadPeak() {
    stop = true;
    t.join();
  }
};

std::vector<std::string> MakeFiles(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    std::string p = dir + "/incident-" + std::to_string(i) + ".json";
    std::ofstream(p) << R"({"casenumber": "B 1.2 240115 17", "caseheadword": "B 3",)"
                     << R"( "casetime": "2024-01-15T10:00:00+01:00", "caseinfo": "run )" << i
                     << R"("})";
    files.push_back(p);
  }
  return files;
}

void RunUploads(benchmark::State& state, int tasks, int refuse_ms) {
  std::string dir = "/tmp/korvane-upload-bench-" + std::to_string(getpid());
  auto files = MakeFiles(dir, tasks);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  korvane::Logger quiet(devnull);
  for (auto _ : state) {
    ServerChild server(refuse_ms);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/incident/generic";
    {
      std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak-RSS count
    }
    long rss_before = StatusField("VmRSS:");
    korvane::EventLoop loop;
    korvane::HttpEngine engine(loop);
    korvane::CancelToken ctx;
    auto up = korvane::NewUploader("", {.loop = &loop, .engine = &engine, .log = &quiet});
    int ended = 0;
    ThreadPeak threads;
    auto start = std::chrono::steady_clock::now();
    // One endpoint for all files, parsed once, as the daemon holds it.
    auto endpoint = std::make_shared<const korvane::Endpoint>(
        korvane::Endpoint{korvane::Endpoint::kJson, url, "bench-key"});
    for (const auto& f : files) {
      auto d = std::make_shared<korvane::Delivery>();
      d->file = f;
      d->endpoint = endpoint;
      d->ctx = &ctx;
      d->done = [&ended] { ++ended; };
      up->Deliver(std::move(d));
    }
    if (!loop.RunUntil([&] { return ended == tasks; }, std::chrono::minutes(10))) {
      // The uploader waits for its tasks when it goes: end them first.
      ctx.Cancel();
      loop.RunUntil([&] { return ended == tasks; }, std::chrono::minutes(1));
      state.SkipWithError("uploads still running after 10 minutes");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    long peak_threads = threads.peak.load();
    long hwm = StatusField("VmHWM:");
    auto stats = server.Finish();
    state.counters["peak_rss_MB"] = static_cast<double>(hwm) / 1024.0;
    state.counters["rss_growth_MB"] = static_cast<double>(hwm - rss_before) / 1024.0;
    state.counters["peak_threads"] = static_cast<double>(peak_threads);
    state.counters["uploads_per_s"] = tasks / secs;
    state.counters["server_connections"] = static_cast<double>(stats[0]);
    state.counters["engine_connections"] = static_cast<double>(engine.ConnectionsOpened());
    state.counters["files_received"] = static_cast<double>(stats[2]);
    state.counters["duplicates"] = static_cast<double>(stats[3]);
    if (stats[2] != tasks || stats[3] != 0)
      state.SkipWithError("a file did not arrive exactly once");
  }
  close(devnull);
  std::filesystem::remove_all(dir);
}

void BM_RefusedThenAccepted(benchmark::State& state) { RunUploads(state, 5000, 8000); }
void BM_FastServer(benchmark::State& state) { RunUploads(state, 2000, 0); }

BENCHMARK(BM_RefusedThenAccepted)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FastServer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
    return Serve(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  signal(SIGPIPE, SIG_IGN);
  (void)korvane::RaiseOpenFileLimit();  // as the daemon does at start
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
