// The delivery ledger under the daemon's heaviest uses, on a real file in
// /tmp with the daemon's settings (WAL, synchronous=NORMAL, the counts by
// state kept from each commit):
//
//   BM_ApplyUpdates/5000: one batch that rewrites 5,000 existing rows (the
//     state of each changes), as after a burst of deliveries.
//   BM_ApplyInserts/5000: one batch of 5,000 new rows, as when a burst of
//     files arrives.
//   BM_ForEachInDir/100000: every row of a directory of 100,000, as at
//     start-up when a listing is compared with the ledger.
//   BM_ListByStatePage/100000: the next 500 waiting or parked rows out of
//     100,000, the daemon taking a bounded share of a backlog.
//   BM_Counts/100000: rows per state, as `queue` shows them.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ledger/ledger.hpp"

namespace {

using korvane::FileRow;
using korvane::FileState;
using korvane::Ledger;
using korvane::LedgerBatch;

constexpr const char* kDir = "/srv/korvane/incidents";

// A ledger of the daemon's in a temporary directory that goes with it.
class BenchLedger {
 public:
  BenchLedger() {
    std::string tmpl = "/tmp/korvane-ledger-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto opened = Ledger::Open(dir_ + "/ledger.db", Ledger::Mode::kDaemon);
    if (!opened) throw std::runtime_error(opened.error().Message());
    ledger_ = std::move(opened->ledger);
    // As the daemon's: each commit keeps the counts by state.
    if (auto counted = ledger_->TrackCounts(); !counted) {
      throw std::runtime_error(counted.error().Message());
    }
  }
  ~BenchLedger() {
    ledger_.reset();
    std::filesystem::remove_all(dir_);
  }
  Ledger& operator*() { return *ledger_; }
  Ledger* operator->() { return ledger_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<Ledger> ledger_;
};

// A row as the daemon writes it: a path of typical length, a full digest.
FileRow BenchRow(std::int64_t i, FileState state) {
  char name[64];
  std::snprintf(name, sizeof name, "/incident-2024-%08lld.json", static_cast<long long>(i));
  FileRow row;
  row.path = std::string(kDir) + name;
  row.dir = kDir;
  row.identity = {.dev = 2049,
                  .ino = static_cast<std::uint64_t>(1000000 + i),
                  .size = 2400 + i % 1000,
                  .mtime_ns = 1718000000000000000 + i,
                  .ctime_ns = 1718000000000000000 + i};
  row.digest = std::string(64, "0123456789abcdef"[i % 16]);
  row.state = state;
  row.first_seen_ns = row.updated_ns = 1718000000000000000 + i;
  return row;
}

LedgerBatch Batch(std::int64_t first, std::int64_t count, FileState state) {
  LedgerBatch batch;
  batch.upserts.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = first; i < first + count; ++i) {
    // Alternate states keep every state index busy, as a real mix does.
    batch.upserts.push_back(BenchRow(i, i % 2 == 0 ? state : FileState::kParked));
  }
  return batch;
}

void Apply(benchmark::State& state, Ledger& ledger, const LedgerBatch& batch) {
  if (auto applied = ledger.Apply(batch); !applied)
    state.SkipWithError(applied.error().Message().c_str());
}

// A ledger with rows rows in kDir, half of them waiting or parked.
void Fill(benchmark::State& state, Ledger& ledger, std::int64_t rows) {
  for (std::int64_t first = 0; first < rows; first += 5000) {
    const FileState mix = (first / 5000) % 2 == 0 ? FileState::kDelivered : FileState::kWaiting;
    Apply(state, ledger, Batch(first, std::min<std::int64_t>(5000, rows - first), mix));
  }
}

void BM_ApplyUpdates(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  BenchLedger ledger;
  const LedgerBatch delivered = Batch(0, n, FileState::kDelivered);
  const LedgerBatch waiting = Batch(0, n, FileState::kWaiting);
  Apply(state, *ledger, waiting);
  bool flip = false;
  for (auto _ : state) {
    Apply(state, *ledger, flip ? waiting : delivered);
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApplyUpdates)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ApplyInserts(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  BenchLedger ledger;
  std::int64_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const LedgerBatch batch = Batch(first, n, FileState::kWaiting);
    first += n;
    state.ResumeTiming();
    Apply(state, *ledger, batch);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApplyInserts)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ForEachInDir(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  BenchLedger ledger;
  Fill(state, *ledger, n);
  for (auto _ : state) {
    std::int64_t seen = 0;
    auto each = ledger->ForEachInDir(kDir, [&](const FileRow& row) { seen += row.identity.size; });
    if (!each) state.SkipWithError(each.error().Message().c_str());
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ForEachInDir)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListByStatePage(benchmark::State& state) {
  BenchLedger ledger;
  Fill(state, *ledger, state.range(0));
  std::string after;
  for (auto _ : state) {
    auto page = ledger->ListByState({FileState::kWaiting, FileState::kParked}, 500, after);
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      break;
    }
    after = page->empty() ? std::string() : page->back().path;  // wraps round at the end
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ListByStatePage)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Counts(benchmark::State& state) {
  BenchLedger ledger;
  Fill(state, *ledger, state.range(0));
  for (auto _ : state) {
    auto counts = ledger->Counts();
    if (!counts) state.SkipWithError(counts.error().Message().c_str());
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_Counts)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
