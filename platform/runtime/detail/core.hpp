// Internals shared by the runtime's primitives: the per-task state, the
// wait node through which a suspended task is woken, the cancellation hook,
// the context store and the loop services. Not for use outside runtime/.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace runtime::detail {

class LoopImpl;

// ---- context ---------------------------------------------------------------

// Values by variable id. Published maps are never changed: a set copies the
// map, so copying a context is a pointer copy.
using ContextMap = std::map<std::uint64_t, std::shared_ptr<const void>>;

struct Context {
  Context();
  explicit Context(std::shared_ptr<const ContextMap> values);
  std::uint64_t id;  // identity, for tokens
  std::shared_ptr<const ContextMap> values;
};

// The running task's context, or this thread's own when no task runs.
Context& current_context();
// A fresh context holding the current context's values (O(1)).
std::shared_ptr<Context> copy_current_context();
std::uint64_t next_context_var_id();

// Makes `context` this thread's context for its lifetime (worker jobs).
class ScopedThreadContext {
 public:
  explicit ScopedThreadContext(std::shared_ptr<Context> context);
  ~ScopedThreadContext();
  ScopedThreadContext(const ScopedThreadContext&) = delete;
  ScopedThreadContext& operator=(const ScopedThreadContext&) = delete;

 private:
  std::shared_ptr<Context> saved_;
};

// ---- tasks -----------------------------------------------------------------

// Cancellation hook of the awaiter a task is suspended in.
class Suspension {
 public:
  virtual void on_cancel() = 0;

 protected:
  ~Suspension() = default;
};

struct WaitNode;

// State of one spawned task, shared by the loop and every handle.
struct TaskStateBase : std::enable_shared_from_this<TaskStateBase> {
  virtual ~TaskStateBase();

  // Requests cancellation: delivered into the current suspension, or at the
  // next one when the task is running or queued. False when already done.
  bool cancel();
  // Marks the task ended, runs the done callbacks, leaves the loop.
  void finish();
  // Destroys the coroutine frame of an unfinished task (loop teardown).
  void destroy_frame();

  LoopImpl* loop = nullptr;
  std::string name;
  std::shared_ptr<Context> context;
  std::coroutine_handle<> frame;   // the driver, owned until the task ends
  Suspension* waiting_on = nullptr;
  // The wait the task was woken from and is queued to resume from; a cancel
  // arriving now is raised at that wait when the task resumes (once, also
  // when the wake was itself a cancel).
  WaitNode* resuming = nullptr;
  bool must_cancel = false;
  bool done = false;
  bool cancelled = false;
  std::exception_ptr error;
  std::vector<std::function<void()>> done_callbacks;
};

// The task whose coroutine runs on this thread now, or null.
TaskStateBase* current_task();
// As current_task(); throws std::runtime_error when called outside a task.
TaskStateBase& require_task();

// One suspension of one task. Whoever wakes the task goes through the node,
// so a node whose awaiter is gone (or already woken) is simply dead.
struct WaitNode {
  WaitNode(std::shared_ptr<TaskStateBase> t, std::coroutine_handle<> h) : task(std::move(t)), handle(h) {}
  // Queues the task's resumption unless the node is dead. by_cancel makes
  // the awaiter throw CancelledError.
  void wake(bool by_cancel = false);

  std::shared_ptr<TaskStateBase> task;
  std::coroutine_handle<> handle;
  bool live = true;
  bool cancelled = false;
  // A cancel that arrived after the wait was completed, before the task
  // resumed: the awaiter raises CancelledError all the same.
  bool late_cancel = false;
};

// Base of the runtime's cancellable awaiters. Usage in await_suspend:
// begin(h); register node() with the primitive; deliver_pending().
class Waiter : public Suspension {
 public:
  Waiter() = default;
  Waiter(Waiter&&) noexcept {}  // only moved before suspension
  Waiter& operator=(Waiter&&) = delete;
  ~Waiter();

  void on_cancel() override { node_->wake(true); }

 protected:
  void begin(std::coroutine_handle<> h);
  // Delivers a cancel requested while the task ran (or before it started).
  void deliver_pending();
  bool woken_by_cancel() const { return node_ && (node_->cancelled || node_->late_cancel); }
  // A cancel that arrived after the wait completed (see WaitNode::late_cancel).
  bool late_cancelled() const { return node_ && node_->late_cancel; }
  void throw_if_cancelled() const;
  const std::shared_ptr<WaitNode>& node() const { return node_; }

 private:
  std::shared_ptr<WaitNode> node_;
};

// ---- loop services ---------------------------------------------------------

// One timer of a loop's heap, shared by the heap and whoever may cancel it.
struct TimerCallback {
  // Marks the timer dead and drops its function, and what that captured,
  // at once rather than when its time comes; the loop counts the dead entry
  // so that it can compact its heap. No effect once fired or cancelled.
  void cancel();

  bool active = true;
  std::function<void()> fn;
  LoopImpl* owner = nullptr;  // the loop whose heap holds the entry; null once it left the heap
};

// The loop of this thread; throws std::runtime_error("no running event loop").
LoopImpl* require_loop();
double loop_time(LoopImpl* loop);
// Queues a resumption (FIFO). With a guard, it is skipped when the guard is
// dead and otherwise consumes it.
void schedule(LoopImpl* loop, std::shared_ptr<TaskStateBase> task, std::coroutine_handle<> h,
              std::shared_ptr<WaitNode> guard = nullptr);
// Runs fn on the loop thread after `delay` seconds unless cancelled first
// (delay <= 0: at the next timer check). An infinite delay never fires and
// takes no place in the heap.
// Throws std::invalid_argument("Invalid delay: NaN (not a number)") for NaN.
std::shared_ptr<TimerCallback> call_later(LoopImpl* loop, double delay, std::function<void()> fn);
// Throws std::invalid_argument("Invalid <what>: NaN (not a number)") when
// `seconds` is NaN: a time-out or delay at NaN would never come due, and on a
// paused clock it would stop every later timer from firing.
void reject_nan(double seconds, const char* what);
// The number of entries in the loop's timer heap, dead ones included (for
// tests of its compaction).
std::size_t timer_heap_size(LoopImpl* loop);
// Registers a new task with its loop and queues its first step.
void start_task(LoopImpl* loop, std::shared_ptr<TaskStateBase> task);
std::string next_task_name();

// Thread-safe way back to the loop thread for a worker job. Counts as a
// pending job from creation until the posted completion has run.
class JobPort {
 public:
  virtual ~JobPort() = default;
  // Runs fn on the loop thread (dropped if the loop is gone).
  virtual void post(std::function<void()> fn) = 0;
};
std::shared_ptr<JobPort> begin_job(LoopImpl* loop);
// Runs fn on a pool thread with the loop's clock visible to wall_time().
void submit_to_worker(LoopImpl* loop, std::function<void()> fn);

}  // namespace runtime::detail
