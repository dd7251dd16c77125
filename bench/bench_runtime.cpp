// The loop's timer heap under many short waits beside one long sleeper (a
// scheduler's poll): a finished wait_for must give back its timer's captures
// at once, and the heap must not keep one entry per wait until the deadline.
// Counters: heap entries and resident bytes left per wait, both near 0 when
// dead timers are released and compacted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <fstream>

#include "runtime/detail/core.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "runtime/wait_for.hpp"

namespace {

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

runtime::Task<int> quick() { co_return 1; }

// `count` finished waits with an hour's time-out beside a half-hour sleeper;
// gives the heap's size at the end.
runtime::Task<std::size_t> waits_beside_a_sleeper(int count) {
  auto poll = runtime::spawn(runtime::sleep(1800));
  for (int i = 0; i < count; ++i) co_await runtime::wait_for(quick(), 3600);
  const std::size_t heap = runtime::detail::timer_heap_size(runtime::detail::require_loop());
  poll.cancel();
  co_return heap;
}

void BM_WaitForBesideALongSleeper(benchmark::State& state) {
  const auto calls = static_cast<int>(state.range(0));
  double heap = 0.0;
  double grown = 0.0;
  for (auto _ : state) {
    runtime::EventLoop loop(runtime::Clock::paused);
    const double before = resident_bytes();
    heap = static_cast<double>(loop.run_until_complete(waits_beside_a_sleeper(calls)));
    grown = resident_bytes() - before;
  }
  state.counters["heap_entries_per_wait"] = heap / calls;
  state.counters["resident_bytes_per_wait"] = grown / calls;
}

// One iteration: later ones would reuse the memory the first one freed.
BENCHMARK(BM_WaitForBesideALongSleeper)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
