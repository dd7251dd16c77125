// The event loop: ready queue, timer heap, worker inbox, task bookkeeping,
// wait nodes and the worker pool.
#include "runtime/event_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "runtime/detail/loop_impl.hpp"

namespace runtime {
namespace detail {

namespace {

// The loop that spawn and the loop services use on this thread; set by the first EventLoop built
// here and by CurrentLoopScope while a loop runs.
thread_local EventLoop* tl_current_loop = nullptr;
thread_local TaskStateBase* tl_current_task = nullptr;
// Per thread, unlike LoopImpl::running, so that a second loop cannot start running inside a
// running one on the same thread.
thread_local bool tl_loop_running = false;

// One counter for the whole process, so "Task-N" names stay distinct across loops and threads.
std::atomic<std::uint64_t> task_counter{0};

// Hands completions back to one loop; counts as a pending job until then.
class InboxPort : public JobPort {
 public:
  explicit InboxPort(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void post(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(inbox_->mutex);
      // Checked under the lock, so a post racing with close() either lands before the inbox is
      // emptied or is refused.
      if (!inbox_->closed) {
        inbox_->items.push_back(std::move(fn));
        // Wakes wait_inbox, which may be sleeping until the next timer or with no limit.
        inbox_->cv.notify_one();
        return;
      }
    }
    // The loop is gone: fn (and what it holds) dies here, outside the lock.
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

// Threads for to_thread jobs. Grows while every thread is busy (a job may
// block until another job runs), up to a cap; joined at process exit.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool;
    return pool;
  }

  void submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    // A thread is added when queued jobs outnumber idle threads, e.g. 1 idle and 2 queued, up to
    // 64 threads; otherwise one idle thread is woken.
    if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  // A worker returns only when the queue is empty and stop_ is set, so jobs still queued at
  // process exit run before the join.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  static constexpr std::size_t kMaxThreads = 64;

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (stop_) return;
        // idle_ counts threads blocked here; submit compares it with the queue length to decide
        // whether to start a thread.
        ++idle_;
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      // The job and what it captured are destroyed before the mutex is taken again, so their
      // destructors never run under it.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace

// ---- tasks -------------------------------------------------------------------

TaskStateBase::~TaskStateBase() {
  if (frame) frame.destroy();
}

// A waiting task gets the cancel through its awaiter; a task already woken but not yet resumed has
// it recorded on its wake node; otherwise must_cancel holds it for the next suspension or for the
// end of the body.
bool TaskStateBase::cancel() {
  if (done) return false;
  if (waiting_on) {
    waiting_on->on_cancel();
  } else if (resuming) {
    // Woken by an earlier cancel: that one is raised on resumption, and a
    // repeated request before it must not be raised a second time.
    if (!resuming->cancelled) resuming->late_cancel = true;
  } else {
    must_cancel = true;
  }
  return true;
}

void TaskStateBase::finish() {
  // Keeps the state alive while the callbacks run and forget_task drops the loop's owning pointer.
  auto self = shared_from_this();
  done = true;
  frame = nullptr;  // the driver frame ends by itself
  waiting_on = nullptr;
  // Callbacks are moved out before any runs, so each one registered at this point runs exactly
  // once.
  auto callbacks = std::move(done_callbacks);
  done_callbacks.clear();
  for (auto& cb : callbacks) cb();
  if (loop) loop->forget_task(this);
  loop = nullptr;
}

// Used by loop teardown: the pointers into the frame are cleared before the frame is destroyed,
// since they would dangle afterwards.
void TaskStateBase::destroy_frame() {
  waiting_on = nullptr;
  resuming = nullptr;  // the node lives in the frame destroyed here
  done_callbacks.clear();
  if (auto f = std::exchange(frame, nullptr)) f.destroy();
}

TaskStateBase* current_task() { return tl_current_task; }

TaskStateBase& require_task() {
  if (!tl_current_task) throw std::runtime_error("no running task: await this inside a task of a running loop");
  return *tl_current_task;
}

// live makes the first wake win; later wakes, and the guarded resume in run_ready, see the node
// dead and do nothing. A task with no loop, as during close(), is not scheduled.
void WaitNode::wake(bool by_cancel) {
  if (!live) return;
  live = false;
  cancelled = by_cancel;
  if (task->waiting_on) task->waiting_on = nullptr;
  task->resuming = this;
  if (task->loop) task->loop->schedule(task, handle, nullptr);
}

// When the frame holding the awaiter is destroyed mid-wait, the node is marked dead so queues skip
// it and the task no longer points at this awaiter.
Waiter::~Waiter() {
  if (node_ && node_->live) {
    node_->live = false;
    if (node_->task->waiting_on == this) node_->task->waiting_on = nullptr;
  }
}

void Waiter::begin(std::coroutine_handle<> h) {
  TaskStateBase& task = require_task();
  node_ = std::make_shared<WaitNode>(task.shared_from_this(), h);
  task.waiting_on = this;
}

// Delivers a cancel that was requested while the task ran, now that it has a wait to interrupt.
void Waiter::deliver_pending() {
  TaskStateBase& task = *node_->task;
  if (task.must_cancel && node_->live) {
    task.must_cancel = false;
    on_cancel();
  }
}

void Waiter::throw_if_cancelled() const {
  if (woken_by_cancel()) throw CancelledError{};
}

// ---- loop services ------------------------------------------------------------

LoopImpl* require_loop() {
  if (!tl_current_loop) throw std::runtime_error("no running event loop");
  return tl_current_loop->impl();
}

double loop_time(LoopImpl* loop) { return loop->now(); }

void schedule(LoopImpl* loop, std::shared_ptr<TaskStateBase> task, std::coroutine_handle<> h,
              std::shared_ptr<WaitNode> guard) {
  loop->schedule(std::move(task), h, std::move(guard));
}

std::shared_ptr<TimerCallback> call_later(LoopImpl* loop, double delay, std::function<void()> fn) {
  return loop->call_later(delay, std::move(fn));
}

void reject_nan(double seconds, const char* what) {
  if (std::isnan(seconds)) throw std::invalid_argument(std::string("Invalid ") + what + ": NaN (not a number)");
}

std::size_t timer_heap_size(LoopImpl* loop) { return loop->timer_heap_size(); }

// Dropping fn here releases what it captured at once; the heap entry stays and is counted as dead
// for later compaction.
void TimerCallback::cancel() {
  if (!active) return;
  active = false;
  auto dropped = std::move(fn);
  fn = nullptr;
  if (owner) owner->timer_cancelled();
}

void start_task(LoopImpl* loop, std::shared_ptr<TaskStateBase> task) { loop->start_task(std::move(task)); }

std::string next_task_name() { return "Task-" + std::to_string(++task_counter); }

std::shared_ptr<JobPort> begin_job(LoopImpl* loop) { return loop->begin_job(); }

void submit_to_worker(LoopImpl* loop, std::function<void()> fn) {
  // The job holds the loop's clock by shared pointer, so wall_time() and monotonic() on the worker
  // read that clock even if the loop is destroyed while the job runs; fn is destroyed before the
  // thread's previous clock is restored.
  WorkerPool::instance().submit([clock = loop->clock, fn = std::move(fn)]() mutable {
    ClockState* saved = thread_clock();
    set_thread_clock(clock.get());
    fn();
    fn = nullptr;
    set_thread_clock(saved);
  });
}

// ---- LoopImpl -------------------------------------------------------------------

LoopImpl::LoopImpl(Clock mode) : clock(std::make_shared<ClockState>(mode)) {}

LoopImpl::~LoopImpl() { close(); }

// Order matters: the inbox is closed first so later posts are dropped, its items die outside the
// lock, and closing_ makes schedule() ignore wakes caused by the frames destroyed below.
void LoopImpl::close() {
  if (closing_) return;
  closing_ = true;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->closed = true;
    dropped.swap(inbox->items);
  }
  dropped.clear();
  // Unwind every unfinished task. Destructors in those frames may release
  // locks or permits; wakes are dropped while closing.
  while (!tasks_.empty()) {
    auto it = tasks_.begin();
    auto task = std::move(it->second);
    // Erased and detached before destroying the frame, so forget_task and scheduling cannot reach
    // this task while its destructors run.
    tasks_.erase(it);
    task->loop = nullptr;
    task->destroy_frame();
  }
  ready_.clear();
  // Cleared so a later TimerCallback::cancel does not report to this loop.
  for (auto& timer : timers_) timer.callback->owner = nullptr;
  timers_.clear();
  dead_timers_ = 0;
}

void LoopImpl::schedule(std::shared_ptr<TaskStateBase> task, std::coroutine_handle<> h,
                        std::shared_ptr<WaitNode> guard) {
  if (closing_) return;
  ready_.push_back(Ready{std::move(task), h, std::move(guard)});
}

std::shared_ptr<TimerCallback> LoopImpl::call_later(double delay, std::function<void()> fn) {
  reject_nan(delay, "delay");
  auto cb = std::make_shared<TimerCallback>();
  cb->fn = std::move(fn);
  // An infinite delay never comes due: nothing to keep in the heap.
  if (closing_ || delay == std::numeric_limits<double>::infinity()) return cb;
  cb->owner = this;
  // A negative delay counts as 0; seq breaks ties, so two timers due at 5.0 with seq 7 and 8 fire
  // in creation order.
  timers_.push_back(Timer{now() + std::max(delay, 0.0), ++timer_seq_, cb});
  std::push_heap(timers_.begin(), timers_.end(), Later{});
  return cb;
}

void LoopImpl::start_task(std::shared_ptr<TaskStateBase> task) {
  task->loop = this;
  // The frame handle is read before the task pointer is moved into schedule().
  auto frame = task->frame;
  tasks_.emplace(task.get(), task);
  schedule(std::move(task), frame, nullptr);
}

void LoopImpl::forget_task(TaskStateBase* task) { tasks_.erase(task); }

// Each job is expected to post exactly one completion: drain_inbox lowers the count once per item
// it runs.
std::shared_ptr<JobPort> LoopImpl::begin_job() {
  ++pending_jobs_;
  return std::make_shared<InboxPort>(inbox);
}

void LoopImpl::drain_inbox() {
  std::deque<std::function<void()>> items;
  {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    items.swap(inbox->items);
  }
  for (auto& item : items) {
    --pending_jobs_;
    item();
    item = nullptr;
  }
}

void LoopImpl::wait_inbox(double seconds) {
  std::unique_lock<std::mutex> lock(inbox->mutex);
  auto ready = [this] { return !inbox->items.empty(); };
  if (seconds < 0) {
    inbox->cv.wait(lock, ready);
  } else {
    inbox->cv.wait_for(lock, std::chrono::duration<double>(seconds), ready);
  }
}

std::shared_ptr<TimerCallback> LoopImpl::pop_timer() {
  std::pop_heap(timers_.begin(), timers_.end(), Later{});
  auto cb = std::move(timers_.back().callback);
  timers_.pop_back();
  cb->owner = nullptr;
  // A cancelled entry leaving the heap no longer counts as dead.
  if (!cb->active) --dead_timers_;
  return cb;
}

void LoopImpl::compact_timers() {
  std::erase_if(timers_, [](const Timer& timer) {
    if (timer.callback->active) return false;
    timer.callback->owner = nullptr;
    return true;
  });
  std::make_heap(timers_.begin(), timers_.end(), Later{});
  dead_timers_ = 0;
}

void LoopImpl::purge_dead_timers() {
  // Compaction needs at least 100 entries with more than half dead: 120 entries with 61 dead are
  // compacted, with 60 they are not. Dead entries at the front are then popped, so the front is
  // live.
  if (timers_.size() >= kMinTimersToCompact && dead_timers_ * 2 > timers_.size()) compact_timers();
  while (!timers_.empty() && !timers_.front().callback->active) pop_timer();
}

void LoopImpl::fire_due_timers() {
  // Read once: a timer added by a callback fires in this pass only if it is due at or before t.
  double t = now();
  purge_dead_timers();
  while (!timers_.empty() && timers_.front().when <= t) {
    auto cb = pop_timer();
    if (cb->active) {
      cb->active = false;
      auto fn = std::move(cb->fn);
      cb->fn = nullptr;
      fn();
    }
    purge_dead_timers();
  }
}

void LoopImpl::run_ready() {
  // Only tasks queued before this pass run in it; those scheduled meanwhile wait for the next
  // pass, after timers and the inbox are checked again.
  std::size_t n = ready_.size();
  for (std::size_t i = 0; i < n && !ready_.empty(); ++i) {
    Ready r = std::move(ready_.front());
    ready_.pop_front();
    // A guarded entry resumes only if its node is still live; claiming it here stops the other
    // waker from resuming the task a second time.
    if (r.guard) {
      if (!r.guard->live) continue;
      r.guard->live = false;
      if (r.task->waiting_on) r.task->waiting_on = nullptr;
    }
    if (r.task->done) continue;
    r.task->resuming = nullptr;
    // Restored afterwards, so current_task() is right again once the task suspends.
    TaskStateBase* saved = tl_current_task;
    tl_current_task = r.task.get();
    r.handle.resume();
    tl_current_task = saved;
  }
}

void LoopImpl::run_until_done(TaskStateBase& main) {
  while (!main.done) {
    drain_inbox();
    if (ready_.empty()) {
      purge_dead_timers();
      if (timers_.empty()) {
        // Nothing ready, no live timer and no pending job: main can never finish.
        if (pending_jobs_ == 0) throw std::runtime_error("Event loop stopped before Future completed.");
        wait_inbox(-1);
        continue;
      }
      double when = timers_.front().when;
      // Paused time waits for pending jobs with no limit, then jumps to the next timer: with now
      // 10 and the earliest timer at 3610, now becomes 3610 and the timer fires.
      if (clock->mode == Clock::paused) {
        if (pending_jobs_ > 0) {
          wait_inbox(-1);
          continue;
        }
        // Time only moves forward, even if the earliest timer is already past.
        if (when > clock->now.load()) clock->now.store(when);
      } else {
        double delay = when - now();
        if (delay > 0) {
          // Sleeps on the inbox rather than the clock, so a job completion ends the wait early;
          // the loop then recomputes the delay.
          wait_inbox(delay);
          continue;
        }
      }
    }
    fire_due_timers();
    run_ready();
  }
}

}  // namespace detail

// ---- EventLoop ----------------------------------------------------------------------

namespace {
using detail::tl_current_loop;
using detail::tl_loop_running;

// Makes a loop current (and its clock visible) for a scope.
class CurrentLoopScope {
 public:
  // Saves the thread's previous loop and clock so the destructor puts them back, including when
  // run_until_done throws.
  explicit CurrentLoopScope(EventLoop* loop)
      : saved_loop_(tl_current_loop), saved_clock_(detail::thread_clock()) {
    tl_current_loop = loop;
    detail::set_thread_clock(loop->impl()->clock.get());
    tl_loop_running = true;
    loop->impl()->running = true;
    loop_ = loop;
  }
  ~CurrentLoopScope() {
    loop_->impl()->running = false;
    tl_loop_running = false;
    tl_current_loop = saved_loop_;
    detail::set_thread_clock(saved_clock_);
  }

 private:
  EventLoop* loop_;
  EventLoop* saved_loop_;
  detail::ClockState* saved_clock_;
};
}  // namespace

EventLoop::EventLoop(Clock clock) : impl_(std::make_unique<detail::LoopImpl>(clock)) {
  // Only the first loop on a thread becomes current here; later loops become current only while
  // they run.
  if (!tl_current_loop) {
    tl_current_loop = this;
    detail::set_thread_clock(impl_->clock.get());
  }
}

EventLoop::~EventLoop() {
  // Tear down with this loop current, so destructors in task frames see it.
  EventLoop* saved = tl_current_loop;
  detail::ClockState* saved_clock = detail::thread_clock();
  tl_current_loop = this;
  detail::set_thread_clock(impl_->clock.get());
  impl_->close();
  // If this loop was the current one, the thread is left with no loop and no clock rather than
  // pointing at a destroyed loop.
  if (saved == this) {
    tl_current_loop = nullptr;
    detail::set_thread_clock(nullptr);
  } else {
    tl_current_loop = saved;
    detail::set_thread_clock(saved_clock);
  }
}

EventLoop* EventLoop::current() { return tl_current_loop; }

Clock EventLoop::clock() const { return impl_->clock->mode; }

double EventLoop::time() const { return impl_->now(); }

void EventLoop::run_until_done(detail::TaskStateBase& main) {
  // Checks this loop's own flag first, then the per-thread flag for a different loop running on
  // this thread.
  if (impl_->running) throw std::runtime_error("This event loop is already running");
  if (tl_loop_running) throw std::runtime_error("Cannot run the event loop while another loop is running");
  CurrentLoopScope scope(this);
  impl_->run_until_done(main);
}

}  // namespace runtime
