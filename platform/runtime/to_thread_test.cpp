/*
 * Tests to_thread under a running loop: which thread runs the job and which resumes the caller,
 * carrying a job's exception, cancelling the awaiter while the job blocks, destroying the loop
 * mid-job, paused time while a job is pending, many concurrent jobs, the thread that destroys a
 * finished job, and copying context variables into the worker. A Gate lets the test hold a job
 * blocked until it chooses to release it.
 */
#include "runtime/to_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/context_var.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

struct Threads {
  std::thread::id job, before, after;
};

Task<int> thread_hop(Threads* t) {
  t->before = std::this_thread::get_id();
  int v = co_await to_thread([t] {
    t->job = std::this_thread::get_id();
    return 6 * 7;
  });
  t->after = std::this_thread::get_id();
  co_return v;
}

TEST(RuntimeToThread, RunsOnWorkerAndResumesOnLoopThread) {
  EventLoop loop(Clock::paused);
  Threads t;
  EXPECT_EQ(loop.run_until_complete(thread_hop(&t)), 42);
  // The job ran off the loop thread, and the caller resumed on the thread running the loop, which
  // is the test thread.
  EXPECT_NE(t.job, t.before);
  EXPECT_EQ(t.after, t.before);
  EXPECT_EQ(t.before, std::this_thread::get_id());
}

Task<std::string> failing_job() {
  try {
    co_await to_thread([] { throw std::invalid_argument("bad input"); });
  } catch (const std::invalid_argument& e) {
    co_return e.what();
  }
  co_return "no error";
}

TEST(RuntimeToThread, CarriesTheJobsException) {
  EventLoop loop(Clock::paused);
  EXPECT_EQ(loop.run_until_complete(failing_job()), "bad input");
}

// open starts at zero, so the job blocks in acquire until the test releases it; finished is atomic
// because the worker writes it while the loop thread reads it.
struct Gate {
  std::binary_semaphore open{0};
  std::atomic<bool> finished{false};
};

Task<void> blocked_job(std::shared_ptr<Gate> gate) {
  auto job = [gate] {
    gate->open.acquire();
    gate->finished = true;
    return std::string(1000, 'x');
  };
  co_await to_thread(std::move(job));
}

Task<bool> cancel_worker_awaiter(std::shared_ptr<Gate> gate) {
  auto h = spawn(blocked_job(gate));
  // Two yields give the spawned task a chance to start and hand its job to a worker before the
  // cancel.
  co_await sleep(0);
  co_await sleep(0);
  h.cancel();
  bool cancelled = false;
  try {
    co_await h;
  } catch (const CancelledError&) {
    cancelled = true;
  }
  EXPECT_FALSE(gate->finished);  // abandoned while the job still runs
  gate->open.release();
  // Paused time does not move while the job is pending: after this sleep the
  // job has ended and its dropped result was handled on the loop thread.
  co_await sleep(1);
  EXPECT_TRUE(gate->finished);
  co_return cancelled;
}

TEST(RuntimeToThread, CancelledAwaiterAbandonsResultWhileJobRunsToItsEnd) {
  EventLoop loop(Clock::paused);
  auto gate = std::make_shared<Gate>();
  EXPECT_TRUE(loop.run_until_complete(cancel_worker_awaiter(gate)));
}

TEST(RuntimeToThread, LoopDestroyedWhileJobRunsDropsItsResult) {
  auto gate = std::make_shared<Gate>();
  {
    EventLoop loop(Clock::paused);
    loop.run_until_complete([](std::shared_ptr<Gate> g) -> Task<void> {
      spawn(blocked_job(g));
      co_await sleep(0);
      co_await sleep(0);
    }(gate));
  }
  // The loop is already gone when the job is unblocked; the spin waits until the worker has run
  // the job to its end.
  gate->open.release();
  while (!gate->finished) std::this_thread::yield();
}

Task<void> timer(std::vector<std::string>* log) {
  co_await sleep(1);
  log->push_back("timer");
}

// The 20 ms real wait in the job precedes the one-second paused timer in the log only because
// paused time does not advance while the job is pending.
Task<void> job_then_timer(std::vector<std::string>* log) {
  auto t = spawn(timer(log));
  auto slow = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 1;
  };
  co_await to_thread(std::move(slow));
  log->push_back("job");
  co_await t;
}

TEST(RuntimeToThread, PausedTimeStandsStillWhileAJobIsPending) {
  EventLoop loop(Clock::paused);
  std::vector<std::string> log;
  loop.run_until_complete(job_then_timer(&log));
  EXPECT_EQ(log, (std::vector<std::string>{"job", "timer"}));
}

Task<long> many_jobs(int count) {
  std::vector<Task<long>> tasks;
  for (int i = 1; i <= count; ++i) {
    auto square = [i] { return long(i) * i; };
    tasks.push_back(to_thread(std::move(square)));
  }
  auto outcomes = co_await gather_settled(std::move(tasks));
  long sum = 0;
  for (const auto& o : outcomes) sum += o.value.value();
  co_return sum;
}

TEST(RuntimeToThread, ManyConcurrentJobsAllDeliverTheirResults) {
  EventLoop loop(Clock::real);
  // The sum of squares 1..100 is 100*101*201/6 = 338350.
  EXPECT_EQ(loop.run_until_complete(many_jobs(100)), 338350);
}

struct DestroyedOn {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

// Records the thread its last copy is destroyed on.
struct ThreadRecorder {
  explicit ThreadRecorder(std::shared_ptr<DestroyedOn> out) : out(std::move(out)) {}
  ThreadRecorder(const ThreadRecorder&) = default;
  ThreadRecorder(ThreadRecorder&& other) noexcept = default;
  ~ThreadRecorder() {
    // A moved-from recorder has a null out and records nothing, so each job adds one entry: 200
    // jobs, 200 thread ids.
    if (!out) return;
    std::lock_guard<std::mutex> lock(out->mutex);
    out->threads.push_back(std::this_thread::get_id());
  }
  std::shared_ptr<DestroyedOn> out;
};

// Each job throws, so the loop thread reads the carried error's message while the job, with its
// captured recorder, is still alive.
Task<int> failing_jobs_read_on_loop(int count, std::shared_ptr<DestroyedOn> destroyed_on) {
  int read = 0;
  for (int i = 0; i < count; ++i) {
    auto job = [recorder = ThreadRecorder(destroyed_on), i]() -> int {
      throw std::runtime_error("job " + std::to_string(i) + " failed");
    };
    try {
      co_await to_thread(std::move(job));
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "job " + std::to_string(i) + " failed") ++read;
    }
  }
  co_return read;
}

// The job (its function, result and error) is released on the loop thread,
// never on the worker while the loop still reads what it handed back.
TEST(RuntimeToThread, FinishedJobIsReleasedOnTheLoopThread) {
  EventLoop loop(Clock::real);
  auto destroyed_on = std::make_shared<DestroyedOn>();
  EXPECT_EQ(loop.run_until_complete(failing_jobs_read_on_loop(200, destroyed_on)), 200);
  std::lock_guard<std::mutex> lock(destroyed_on->mutex);
  EXPECT_EQ(destroyed_on->threads.size(), 200u);
  std::size_t off_loop = 0;
  // Counts entries not made on the test thread, which runs the loop; all must be zero.
  for (auto id : destroyed_on->threads) off_loop += id != std::this_thread::get_id();
  EXPECT_EQ(off_loop, 0u);
}

ContextVar<std::string> request_id("request_id");

// The worker reads the caller's r-1, and its set changes only its own copy, so the caller still
// sees r-1 afterwards.
Task<std::string> context_in_worker() {
  request_id.set("r-1");
  std::string seen = co_await to_thread([] {
    std::string v = request_id.get();
    request_id.set("changed in worker");
    return v;
  });
  EXPECT_EQ(request_id.get(), "r-1");
  co_return seen;
}

TEST(RuntimeToThread, CarriesTheContextIntoTheWorker) {
  EventLoop loop(Clock::paused);
  EXPECT_EQ(loop.run_until_complete(context_in_worker()), "r-1");
}

}  // namespace
}  // namespace runtime
