// Reading speed of the JSON reader on an incident-shaped document of about
// 1 MB (many departments with vehicles, texts with escapes and umlauts), and
// on deep nesting.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"

namespace {

// The size is tested only before a department is added, so each one is whole and the text usually
// ends a little past target. A target no longer than the opening fields gives an empty list.
std::string IncidentDocument(std::size_t target) {
  std::string s =
      R"({"casenumber":"B 1.2 240115 17","caseheadword":"B 3 Wohnungsbrand",)"
      R"("casetime":"2024-01-15T10:00:00+01:00","caselat":51.2345678,"caselon":6.7891234,)"
      R"("caseinfo":"Rauch aus Fenster \"2. OG\"\nPerson vermisst \u00e4\u00f6\u00fc",)"
      R"("caseDepartments":[)";
  for (int i = 0; s.size() < target; ++i) {
    // The comma goes before each department but the first, since JSON allows none after the last.
    if (i > 0) s += ',';
    s += R"({"name":"Feuerwehr Löschzug )" + std::to_string(i) +
         R"(","alarmed":true,"time":1705309200,"vehicles":[{"name":"HLF 20","status":3},)"
         R"({"name":"DLK 23/12","status":4},{"name":"ELW 1","status":null}]})";
  }
  s += "]}";
  return s;
}

void BM_ParseIncident1MB(benchmark::State& state) {
  const std::string doc = IncidentDocument(1 << 20);
  for (auto _ : state) {
    auto v = korvane::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
  // Uses the document's real size, which can be somewhat more than the 1 << 20 asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseIncident1MB)->Unit(benchmark::kMillisecond);

void BM_ParseDeep10000(benchmark::State& state) {
  // Arrays nested 10,000 deep in 20,000 bytes, the innermost one empty.
  const std::string doc = std::string(10000, '[') + std::string(10000, ']');
  for (auto _ : state) {
    auto v = korvane::json::Parse(doc);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseDeep10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
