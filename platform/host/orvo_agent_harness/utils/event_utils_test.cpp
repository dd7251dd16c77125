/*
 * Tests the custom-event dispatcher on a paused event loop: dispatching with no sink installed,
 * then through a plain sink that records each call, then through a coroutine sink whose exception
 * reaches the caller of run_until_complete.
 */
#include "orvo_agent_harness/utils/event_utils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/event_loop.hpp"

namespace orvo_agent_harness::utils {
namespace {

using support::Value;

// The co_return makes this a coroutine returning runtime::Task, the sink's asynchronous form; its
// body only throws.
runtime::Task<void> failing(std::string, Value, Value) {
  throw std::invalid_argument("no stream");
  co_return;
}

TEST(EventUtils, DispatchReachesTheInstalledSinkAndRaisesItsErrors) {
  runtime::EventLoop loop(runtime::Clock::paused);
  // No sink: the event is dropped.
  loop.run_until_complete(dispatch_custom_event("e", Value::object()));

  std::vector<Value> seen;
  CustomEventSink previous = set_custom_event_sink([&seen](std::string name, Value data, Value config) {
    seen.push_back(Value::array({name, data, config}));
  });
  // The process-wide slot starts empty, so the first install gives back an empty callback.
  EXPECT_FALSE(previous);
  loop.run_until_complete(dispatch_custom_event("agent_status", {{"n", 1}}, {{"run_id", "r"}}));
  loop.run_until_complete(dispatch_custom_event("other", Value::object()));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Value::array({"agent_status", {{"n", 1}}, {{"run_id", "r"}}}));
  // No config was passed, so the default null reaches the sink as the third element.
  EXPECT_EQ(seen[1], Value::array({"other", Value::object(), nullptr}));

  set_custom_event_sink(CustomEventSink(&failing));
  EXPECT_THROW(loop.run_until_complete(dispatch_custom_event("e", Value::object())), std::invalid_argument);
  // Empties the slot again so later tests start with no sink.
  set_custom_event_sink(nullptr);
}

}  // namespace
}  // namespace orvo_agent_harness::utils
