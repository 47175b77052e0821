// Cost of turning an incident file into its request body: the small record
// the alarm system usually writes, and large records with many departments to
// show that the cost grows linearly with the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "incident/mapper.hpp"
#include "json/json.hpp"

namespace korvane {
namespace {

constexpr const char kWorkedExample[] = R"({
  "casenumber": "B 1.2 240115 17",
  "caseheadword": "B 3 Wohnungsbrand",
  "casetime": "2024-01-15T08:30:00+01:00",
  "casecategory": "THL 1",
  "caselocation": "Hauptstraße 1",
  "caselat": 48.10,
  "caselon": 1.15E1,
  "caseinfo": "Rauch <2. OG> & Hitze",
  "extra": "not passed on",
  "caseDepartments": [
    {"viewName": "Nord", "alarmedAt": "2024-01-15T08:31:00+01:00",
     "caseVehicles": [{"viewName": "Tanker 2", "typ": "TLF"}, {"viewName": "Car 1"}, {"viewName": ""}, "x"]},
    {"viewName": "Süd"},
    {"viewName": ""},
    42
  ]
}
)";

// An incident of about `bytes` bytes: the worked example's fields and as many
// departments (four vehicles each) as it takes to reach the size.
std::string LargeIncident(std::size_t bytes) {
  std::string s = R"({"casenumber":"B 1.2 240115 17","caseheadword":"B 3 Wohnungsbrand",)"
                  R"("casetime":"2024-01-15T08:30:00+01:00","casecategory":"THL 1",)"
                  R"("caselocation":"Hauptstraße 1","caselat":48.10,"caselon":1.15E1,)"
                  R"("caseinfo":"Rauch <2. OG> & Hitze","caseDepartments":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i != 0) s += ',';
    const std::string n = std::to_string(i);
    s += R"({"viewName":"Abteilung )" + n +
         R"(","alarmedAt":"2024-01-15T08:31:00+01:00","caseVehicles":[)"
         R"({"viewName":"Tanker )" +
         n + R"(","typ":"TLF"},{"viewName":"Leiter )" + n + R"(","typ":"DLK"},{"viewName":"Car )" +
         n + R"("},{"viewName":"Rüstwagen )" + n + R"(","typ":"RW"}]})";
  }
  s += "]}";
  return s;
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/mapping-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    std::FILE* f = ::fdopen(fd, "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_WorkedExampleFile(benchmark::State& state) {
  InitIncidentMapping();
  TempFile file(kWorkedExample);
  for (auto _ : state) {
    auto body = BuildJsonBody(file.path());
    if (!body) state.SkipWithError(body.error().Message().c_str());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kWorkedExample - 1));
}
BENCHMARK(BM_WorkedExampleFile);

// Only the system calls that reading a small file takes (open, fstat, read
// until end of file, close): the floor under BM_WorkedExampleFile.
void BM_FileSyscallsOnly(benchmark::State& state) {
  TempFile file(kWorkedExample);
  char buf[4096];
  for (auto _ : state) {
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    ::fstat(fd, &st);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
}
BENCHMARK(BM_FileSyscallsOnly);

// The same without the file system: parse, map, write.
void BM_WorkedExampleBytes(benchmark::State& state) {
  InitIncidentMapping();
  const std::string bytes = kWorkedExample;
  for (auto _ : state) {
    auto body = BuildJsonBodyFromBytes(bytes, "incident.json");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_WorkedExampleBytes);

void BM_LargeFile(benchmark::State& state) {
  InitIncidentMapping();
  const std::string content = LargeIncident(static_cast<std::size_t>(state.range(0)));
  TempFile file(content);
  std::size_t body_size = 0;
  for (auto _ : state) {
    auto body = BuildJsonBody(file.path());
    if (!body) state.SkipWithError(body.error().Message().c_str());
    body_size = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
  state.counters["body_bytes"] = static_cast<double>(body_size);
}
BENCHMARK(BM_LargeFile)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMicrosecond);

// The parts, to see where the time of one small body goes.
void BM_ParseOnly(benchmark::State& state) {
  const std::string bytes = kWorkedExample;
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(bytes));
}
BENCHMARK(BM_ParseOnly);

void BM_MapAndWriteOnly(benchmark::State& state) {
  InitIncidentMapping();
  const json::Value source = *json::Parse(kWorkedExample);
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(ApplyMapping(source)));
}
BENCHMARK(BM_MapAndWriteOnly);

void BM_Keywords(benchmark::State& state) {
  InitIncidentMapping();
  for (auto _ : state)
    benchmark::DoNotOptimize(ExtractNormalizedKeywords("B 3 Wohnungsbrand THL 1"));
}
BENCHMARK(BM_Keywords);

void BM_IncidentId(benchmark::State& state) {
  InitIncidentMapping();
  const json::Value start("2024-01-15T08:30:00+01:00");
  for (auto _ : state) benchmark::DoNotOptimize(BuildIncidentId("B 1.2 240115 17", &start));
}
BENCHMARK(BM_IncidentId);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
