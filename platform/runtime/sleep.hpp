// sleep: suspend the calling task for a while.
#pragma once

#include "runtime/task.hpp"

namespace runtime {

// Suspends the calling task for `seconds` of loop time. seconds <= 0 yields
// once to the other ready tasks; an infinite time sleeps until cancelled.
// Cancellable: throws CancelledError when the task is cancelled while asleep
// (its timer, and what that holds, is released at once).
// Throws std::invalid_argument("Invalid delay: NaN (not a number)") for NaN.
// REQUIRES: awaited inside a task of a running loop.
Task<void> sleep(double seconds);

}  // namespace runtime
