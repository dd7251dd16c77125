// Test helper: cancel a spawned task and see how it ended.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task.hpp"

namespace runtime::testing {

// Cancels `handle`, awaits the task's end and gives true when it ended with
// CancelledError (false when it returned, swallowing the cancellation).
// Other errors propagate.
template <class T>
Task<bool> cancel_and_await(TaskHandle<T> handle) {
  handle.cancel();
  try {
    co_await handle;
  } catch (const CancelledError&) {
    co_return true;
  }
  co_return false;
}

}  // namespace runtime::testing
