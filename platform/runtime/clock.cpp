// Clocks: the steady and system clocks, a loop's paused clock, the wall
// clock setting for tests.
#include "runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

#include "runtime/detail/loop_impl.hpp"

namespace runtime {
namespace detail {

namespace {
constexpr double kPausedStart = 1'000'000.0;
thread_local ClockState* tl_clock = nullptr;
std::atomic<double> process_offset{0.0};
}  // namespace

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double system_wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ClockState* thread_clock() { return tl_clock; }
void set_thread_clock(ClockState* clock) { tl_clock = clock; }
double process_wall_offset() { return process_offset.load(); }
void set_process_wall_offset(double offset) { process_offset.store(offset); }

ClockState::ClockState(Clock m) : mode(m) {
  if (mode == Clock::paused) {
    // Whole numbers, so that sums of whole or binary-fraction durations
    // stay exact; far from zero, so "0 = never" sentinels stay in the past.
    now.store(kPausedStart);
    wall_offset.store(std::floor(system_wall() + process_wall_offset()) - kPausedStart);
  } else {
    now.store(steady_now());
    wall_offset.store(process_wall_offset());
  }
}

double ClockState::monotonic() const { return mode == Clock::paused ? now.load() : steady_now(); }

double ClockState::wall() const {
  return mode == Clock::paused ? wall_offset.load() + now.load() : system_wall() + wall_offset.load();
}

void ClockState::set_wall(double seconds) {
  wall_offset.store(mode == Clock::paused ? seconds - now.load() : seconds - system_wall());
}

}  // namespace detail

double monotonic() {
  if (auto* c = detail::thread_clock()) return c->monotonic();
  return detail::steady_now();
}

double wall_time() {
  if (auto* c = detail::thread_clock()) return c->wall();
  return detail::system_wall() + detail::process_wall_offset();
}

void set_wall_time(double seconds) {
  if (auto* c = detail::thread_clock()) {
    c->set_wall(seconds);
  } else {
    detail::set_process_wall_offset(seconds - detail::system_wall());
  }
}

}  // namespace runtime
