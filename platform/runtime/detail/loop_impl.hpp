// The loop's machinery (private to runtime/*.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "runtime/detail/core.hpp"
#include "runtime/event_loop.hpp"

namespace runtime::detail {

// A loop's clock, shared with worker jobs (they may outlive the loop).
struct ClockState {
  explicit ClockState(Clock mode);
  double monotonic() const;
  double wall() const;
  void set_wall(double seconds);

  const Clock mode;
  std::atomic<double> now{0.0};          // paused time
  std::atomic<double> wall_offset{0.0};  // real: wall - system; paused: wall - now
};

// The clock wall_time()/monotonic() read on this thread, or null.
ClockState* thread_clock();
void set_thread_clock(ClockState* clock);
// The process-wide wall offset used without a loop.
double process_wall_offset();
void set_process_wall_offset(double offset);
double system_wall();
double steady_now();

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> items;
  bool closed = false;
};

class LoopImpl {
 public:
  explicit LoopImpl(Clock mode);
  ~LoopImpl();
  // Drops pending work and unwinds every unfinished task.
  void close();

  double now() const { return clock->monotonic(); }
  void schedule(std::shared_ptr<TaskStateBase> task, std::coroutine_handle<> h, std::shared_ptr<WaitNode> guard);
  std::shared_ptr<TimerCallback> call_later(double delay, std::function<void()> fn);
  // A timer still in the heap was cancelled (TimerCallback::cancel).
  void timer_cancelled() { ++dead_timers_; }
  std::size_t timer_heap_size() const { return timers_.size(); }
  void start_task(std::shared_ptr<TaskStateBase> task);
  void forget_task(TaskStateBase* task);
  void run_until_done(TaskStateBase& main);
  std::shared_ptr<JobPort> begin_job();

  std::shared_ptr<ClockState> clock;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  bool running = false;

 private:
  struct Ready {
    std::shared_ptr<TaskStateBase> task;
    std::coroutine_handle<> handle;
    std::shared_ptr<WaitNode> guard;
  };
  struct Timer {
    double when;
    std::uint64_t seq;
    std::shared_ptr<TimerCallback> callback;
  };
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };

  // A heap this large or larger is compacted once dead entries are more than
  // half of it (as the host's loop does): cancelled timers then cost memory
  // in proportion to the live ones, not to how many were ever cancelled.
  static constexpr std::size_t kMinTimersToCompact = 100;

  void drain_inbox();
  void wait_inbox(double seconds);  // < 0: no limit
  // Takes the earliest entry off the heap.
  std::shared_ptr<TimerCallback> pop_timer();
  void compact_timers();
  void purge_dead_timers();
  void fire_due_timers();
  void run_ready();

  std::deque<Ready> ready_;
  std::vector<Timer> timers_;  // a heap ordered by Later: the earliest entry first
  std::size_t dead_timers_ = 0;  // cancelled entries still in timers_
  std::uint64_t timer_seq_ = 0;
  std::unordered_map<TaskStateBase*, std::shared_ptr<TaskStateBase>> tasks_;  // unfinished
  int pending_jobs_ = 0;
  bool closing_ = false;
};

}  // namespace runtime::detail
