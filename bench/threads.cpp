// Overhead of handing out work items: one lock per item.
#include <benchmark/benchmark.h>

#include "base/output.h"
#include "base/settings.h"
#include "base/threads.h"

namespace {

// Hands a million trivial items to RunWorkItems, so the time is nearly all dispatch. The thread
// count must be set before the loop.
void Silent(const char*, size_t) {}

void BM_RunWorkItemsEmpty(benchmark::State& state) {
  SetConsoleSink(Silent);
  settings.threads = static_cast<int>(state.range(0));
  const int items = 1000000;
  for (auto _ : state) {
    RunWorkItems(items, false, [](int i) { benchmark::DoNotOptimize(i); });
  }
  state.SetItemsProcessed(state.iterations() * items);
  // Rate inverted to seconds per item: a million items in 0.1 s gives 1e-7, or 100 ns.
  state.counters["ns_per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * items,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ResetOutput();
}

}  // namespace

BENCHMARK(BM_RunWorkItemsEmpty)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
