/*
 * Tests that Callback picks the plain or async kind by the callable's return type and that
 * awaiting each call runs it to the end, in order. A paused loop lets sleep(1) pass without real
 * waiting.
 */
#include "runtime/callback.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

using Log = std::vector<std::string>;

// The sleep suspends before logging, so the log order shows that invoke_all finishes each callback
// before starting the next.
Task<void> async_record(Log* log, std::string text) {
  co_await sleep(1);
  log->push_back("async " + text);
}

Task<void> invoke_all(std::vector<Callback<Log*, std::string>> callbacks, Log* log) {
  for (const auto& cb : callbacks) co_await cb(log, "hi");
}

TEST(RuntimeCallback, CallsPlainKindAndAwaitsAsyncKind) {
  EventLoop loop(Clock::paused);
  Log log;
  std::vector<Callback<Log*, std::string>> callbacks;
  callbacks.emplace_back([](Log* l, std::string t) { l->push_back("plain " + t); });
  callbacks.emplace_back(&async_record);
  // An int result makes the callable plain, because only an exact Task<void> result selects the
  // async kind.
  callbacks.emplace_back([](Log* l, std::string t) -> int {  // a plain result is ignored
    l->push_back("plain int " + t);
    return 3;
  });
  // A ready-made async function takes the Async constructor, not the template one.
  callbacks.emplace_back(std::function<Task<void>(Log*, std::string)>(&async_record));
  EXPECT_FALSE(callbacks[0].is_async());
  EXPECT_TRUE(callbacks[1].is_async());
  EXPECT_FALSE(callbacks[2].is_async());
  EXPECT_TRUE(callbacks[3].is_async());
  loop.run_until_complete(invoke_all(callbacks, &log));
  EXPECT_EQ(log, (Log{"plain hi", "async hi", "plain int hi", "async hi"}));
}

TEST(RuntimeCallback, EmptyByDefault) {
  Callback<int> empty;
  EXPECT_FALSE(empty);
  Callback<int> plain([](int) {});
  EXPECT_TRUE(plain);
  EventLoop loop(Clock::paused);
  // operator() hands the empty plain function to call_plain, so the throw comes only when the loop
  // runs the task.
  EXPECT_THROW(loop.run_until_complete(empty(1)), std::bad_function_call);
}

}  // namespace
}  // namespace runtime
