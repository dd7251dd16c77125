/*
 * Drives MediaGateProcessor on paused event loops, with a scripted capability learner and a
 * recording custom-event sink installed around each run. It then checks which of ten messages lost
 * their media, the credit to tokens_saved, the gate's log lines and the agent_status event. A
 * message counts as stripped when its content equals STRIPPED_CONTENT, the text block left once
 * both media blocks of MEDIA_CONTENT go. Further tests cover which model names reach the learner,
 * and errors from the learner, the media helpers and the sink. They also cover cancellation during
 * dispatch and should_process against the cache preservation check. The learner and sink are set
 * through setters that the scope guards undo on exit.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "orvo_agent_harness/toolkits/llms/capability_learner.hpp"
#include "orvo_agent_harness/utils/event_utils.hpp"
#include "orvo_agent_harness/utils/image_utils.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

using support::Value;
using toolkits::llms::ModelCapabilityLearner;

// run_process keeps only records from this logger name, so lines from other components cannot
// break the one-line expectations.
constexpr const char* LOGGER = "orvo_agent_harness.agent.context_management.pipeline.processors.media_gate";

// Two media blocks in one message: the gate counts messages, not blocks.
const Value MEDIA_CONTENT = Value::array({{{"type", "text"}, {"text", "look"}},
                                           {{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}}}},
                                           {{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}}}}});
// What MEDIA_CONTENT becomes once both media blocks go. stripped_indices finds a stripped message
// by exact equality with this value, so a plain message whose content is "u" or "a" never matches.
const Value STRIPPED_CONTENT = Value::array({{{"type", "text"}, {"text", "look"}}});

// One recorded dispatch: the event name, its payload and the runnable config passed along with it.
struct Event {
  std::string name;
  Value data;
  Value config;
};

// Installs a recording event sink, or one that throws, for one test.
class SinkScope {
 public:
  // set_custom_event_sink hands back the sink it replaces. Keeping it lets the destructor put it
  // back, so a test's sink ends with its scope even when the run throws.
  explicit SinkScope(utils::CustomEventSink sink) : previous_(utils::set_custom_event_sink(std::move(sink))) {}
  ~SinkScope() { utils::set_custom_event_sink(previous_); }

 private:
  utils::CustomEventSink previous_;
};

// A learner that answers from a fixed value (or throws) and counts its calls.
class ScriptedLearner : public ModelCapabilityLearner {
 public:
  // What every get call returns for the capability; false unless a case sets it.
  Value answer = false;
  bool fail = false;
  // Mutable because get is const; each entry holds the model, capability and default of one call.
  mutable std::vector<std::vector<Value>> calls;
  // Records the call before throwing or answering, so a failing learner still shows that it was
  // asked.
  Value get(const std::string& model, const std::string& capability, Value default_value) const override {
    calls.push_back({model, capability, default_value});
    if (fail) throw std::runtime_error("learner down");
    return answer;
  }
};

class LearnerScope {
 public:
  explicit LearnerScope(std::shared_ptr<ModelCapabilityLearner> learner) {
    toolkits::llms::set_capability_learner_for_testing(std::move(learner));
  }
  // Resets the learner to nullptr on exit, not to whatever was set before.
  ~LearnerScope() { toolkits::llms::set_capability_learner_for_testing(nullptr); }
};

// Ten messages; those at `media` carry an image, the others text.
ContextPtr make_context(const std::set<int>& media, Value metadata = Value::object()) {
  chat::Messages messages;
  for (int i = 0; i < 10; ++i) {
    chat::MessagePtr message;
    // Even indices are user messages and odd ones assistant messages, so media can sit on either
    // kind.
    if (i % 2 == 0) {
      message = std::make_shared<chat::HumanMessage>("u");
    } else {
      message = std::make_shared<chat::AIMessage>("a");
    }
    if (media.count(i)) message->content = MEDIA_CONTENT;
    messages.push_back(message);
  }
  auto context = std::make_shared<ProcessorContext>(ProcessorContext{.messages = messages, .user_query = "q"});
  context->metadata = std::move(metadata);
  return context;
}

std::set<int> stripped_indices(const ContextPtr& context) {
  std::set<int> stripped;
  for (int i = 0; i < static_cast<int>(context->messages.size()); ++i) {
    if (context->messages[i]->content == STRIPPED_CONTENT) stripped.insert(i);
  }
  return stripped;
}

struct Outcome {
  ContextPtr returned;
  std::vector<support::LogRecord> records;
  std::vector<Event> events;
};

// Runs one process call to completion on a paused clock with a recording sink and a log capture,
// keeping only the gate's own records. The sink scope ends with this function, so the previous
// sink is back before the caller checks anything.
Outcome run_process(const ContextPtr& context) {
  Outcome run;
  SinkScope sink([&run](std::string name, Value data, Value config) {
    run.events.push_back(Event{std::move(name), std::move(data), std::move(config)});
  });
  runtime::EventLoop loop(runtime::Clock::paused);
  support::LogCapture capture;
  MediaGateProcessor gate;
  run.returned = loop.run_until_complete(gate.process(context));
  for (const auto& record : capture.records()) {
    if (record.logger == LOGGER) run.records.push_back(record);
  }
  return run;
}

TEST(MediaGateProcessor, NameAndConstants) {
  EXPECT_EQ(MediaGateProcessor().name(), "media_gate");
  EXPECT_EQ(CAPABILITY_REJECTS_MEDIA, "rejects_media");
  EXPECT_EQ(DEFAULT_RETAIN_MEDIA_BLOCKS, 2);
}

TEST(MediaGateProcessor, WhichMessagesLoseTheirMedia) {
  struct Case {
    const char* behaviour;
    std::set<int> media;
    Value metadata;
    Value learned;  // what the learner answers for "rejects_media"
    std::set<int> stripped;
    const char* line;  // nullptr: nothing logged and no event
  };
  // Worked case: with media on 2, 5 and 9 and vision, the second-newest media message is 5. Only 2
  // loses its media, 500 tokens are credited and stripped_count is 1. Without vision all three go,
  // crediting 1500. A lone media message at 1 is already within the newest two and keeps its media
  // however old.
  const Case cases[] = {
      {"vision: older than the second-newest lose media", {2, 5, 9}, Value::object(), false, {2},
       "[MediaGate] Stripped HISTORICAL media from 1 message(s) to save tokens"},
      {"vision: nothing before the boundary", {5, 9}, Value::object(), false, {}, nullptr},
      {"vision: a single media message is kept however old", {1}, Value::object(), false, {}, nullptr},
      {"no media at all", {}, {{"supports_vision", false}}, false, {}, nullptr},
      {"no vision: every media message", {2, 5, 9}, {{"supports_vision", false}}, false, {2, 5, 9},
       "[MediaGate] Stripped ALL media from 3 message(s) for text-only model"},
      {"vision None counts as no vision", {9}, {{"supports_vision", nullptr}}, false, {9},
       "[MediaGate] Stripped ALL media from 1 message(s) for text-only model"},
      {"vision 0 counts as no vision", {9}, {{"supports_vision", 0}}, false, {9},
       "[MediaGate] Stripped ALL media from 1 message(s) for text-only model"},
      {"learner marks the model as rejecting media", {2, 5, 9}, {{"supports_vision", true}, {"model_name", "m"}},
       true, {2, 5, 9}, "[MediaGate] Stripped ALL media from 3 message(s) for text-only model"},
      {"learner answers false", {5, 9}, {{"model_name", "m"}}, false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto learner = std::make_shared<ScriptedLearner>();
    learner->answer = c.learned;
    LearnerScope learner_scope(learner);
    auto context = make_context(c.media, c.metadata);
    // This config must arrive with the event unchanged, as checked below.
    context->metadata["runnable_config"] = {{"run_id", "r1"}};
    const chat::Messages before = context->messages;

    Outcome run = run_process(context);
    // The gate hands back the same context and changes message contents in place; length, order
    // and message pointers of the list stay as before.
    EXPECT_EQ(run.returned, context);
    EXPECT_EQ(context->messages, before);  // same list length, order and objects
    EXPECT_EQ(stripped_indices(context), c.stripped);
    for (int i : c.media) {
      if (!c.stripped.count(i)) {
        EXPECT_EQ(context->messages[i]->content, MEDIA_CONTENT) << i;
      }
    }
    // 500 per message that lost media, however many media blocks it held; MEDIA_CONTENT has two,
    // yet each stripped message adds only 500.
    EXPECT_EQ(context->tokens_saved, static_cast<std::int64_t>(500 * c.stripped.size()));
    if (c.line == nullptr) {
      EXPECT_TRUE(run.records.empty());
      EXPECT_TRUE(run.events.empty());
    } else {
      ASSERT_EQ(run.records.size(), 1u);
      EXPECT_EQ(run.records[0].level, support::Level::info);
      EXPECT_EQ(run.records[0].message, c.line);
      ASSERT_EQ(run.events.size(), 1u);
      EXPECT_EQ(run.events[0].name, "agent_status");
      // Payloads are compared through their serialized text.
      EXPECT_EQ(run.events[0].data.dump(),
                (Value{{"step_key", "media_stripped"}, {"stripped_count", c.stripped.size()}}).dump());
      EXPECT_EQ(run.events[0].config, (Value{{"run_id", "r1"}}));
    }

    // A second pass finds nothing more to remove.
    Outcome again = run_process(context);
    // On the second run, stripped messages no longer hold media, and with vision the two newest
    // media messages are still inside the kept window. So nothing more is removed, credited or
    // announced.
    EXPECT_EQ(stripped_indices(context), c.stripped);
    EXPECT_TRUE(again.events.empty());
    EXPECT_EQ(context->tokens_saved, static_cast<std::int64_t>(500 * c.stripped.size()));
  }
}

// model_name reaches the learner only as a non-empty string. Absent, empty and numeric values skip
// the call, and the one call made passes the capability key with a false default.
TEST(MediaGateProcessor, LearnerIsAskedOnlyForANonEmptyTextModelName) {
  const std::pair<const char*, Value> cases[] = {
      {"absent", Value::object()},
      {"empty", {{"model_name", ""}}},
      {"not text", {{"model_name", 7}}},
      {"text", {{"model_name", "gpt-x"}}},
  };
  for (const auto& [behaviour, metadata] : cases) {
    auto learner = std::make_shared<ScriptedLearner>();
    LearnerScope learner_scope(learner);
    run_process(make_context({2, 5, 9}, metadata));
    if (std::string(behaviour) == "text") {
      ASSERT_EQ(learner->calls.size(), 1u);
      EXPECT_EQ(learner->calls[0], (std::vector<Value>{"gpt-x", "rejects_media", false}));
    } else {
      EXPECT_TRUE(learner->calls.empty()) << behaviour;
    }
  }
}

// supports_vision is already false here, yet the learner is still asked, and its error comes out
// before any message changes: all three media messages stay and the credit stays 0.
TEST(MediaGateProcessor, LearnerErrorPropagatesBeforeAnyChange) {
  auto learner = std::make_shared<ScriptedLearner>();
  learner->fail = true;
  LearnerScope learner_scope(learner);
  auto context = make_context({2, 5, 9}, {{"supports_vision", false}, {"model_name", "m"}});
  EXPECT_THROW(run_process(context), std::runtime_error);
  EXPECT_TRUE(stripped_indices(context).empty());
  EXPECT_EQ(context->tokens_saved, 0);
}

TEST(MediaGateProcessor, StripGivingTheSameListChangesAndCountsNothing) {
  // The override's second function answers an empty optional for every content. The gate must then
  // treat each message as unchanged: no replacement, no 500 credit, no log line and no event.
  utils::testing::ScopedMediaOverride same_list(nullptr, [](const Value&) { return std::optional<Value>(); });
  auto context = make_context({2, 5, 9}, {{"supports_vision", false}});
  Outcome run = run_process(context);
  EXPECT_TRUE(stripped_indices(context).empty());
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_TRUE(run.records.empty());
  EXPECT_TRUE(run.events.empty());
}

TEST(MediaGateProcessor, StripErrorMidWalkKeepsEarlierReplacementsWithoutCredit) {
  int calls = 0;
  // The second call throws. Only message 2 keeps a replacement, and the credit, log line and event
  // that follow the walk never happen.
  utils::testing::ScopedMediaOverride failing_second(nullptr, [&calls](const Value&) {
    if (++calls == 2) throw std::runtime_error("strip failed");
    return std::optional<Value>(STRIPPED_CONTENT);
  });
  auto context = make_context({2, 5, 9}, {{"supports_vision", false}});
  std::vector<Event> events;
  SinkScope sink([&events](std::string name, Value, Value) { events.push_back(Event{name, {}, {}}); });
  runtime::EventLoop loop(runtime::Clock::paused);
  support::LogCapture capture;
  MediaGateProcessor gate;
  EXPECT_THROW(loop.run_until_complete(gate.process(context)), std::runtime_error);
  EXPECT_EQ(stripped_indices(context), (std::set<int>{2}));
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_TRUE(capture.messages(LOGGER).empty());
  EXPECT_TRUE(events.empty());
}

// The throw happens inside the coroutine body; the co_return is what makes this function a
// coroutine returning a Task.
runtime::Task<void> failing_sink(std::string, Value, Value) {
  throw std::runtime_error("stream closed");
  co_return;
}

// The dispatch comes after stripping and the info line. So the context still comes back, with
// message 2 stripped and 500 credited, followed by one debug line carrying the exception text.
TEST(MediaGateProcessor, FailedDispatchIsLoggedAtDebugAndTheContextComesBack) {
  SinkScope sink{utils::CustomEventSink(&failing_sink)};
  auto context = make_context({2, 5, 9});
  runtime::EventLoop loop(runtime::Clock::paused);
  support::LogCapture capture;
  MediaGateProcessor gate;
  EXPECT_EQ(loop.run_until_complete(gate.process(context)), context);
  EXPECT_EQ(stripped_indices(context), (std::set<int>{2}));
  EXPECT_EQ(context->tokens_saved, 500);
  std::vector<std::pair<support::Level, std::string>> lines;
  for (const auto& record : capture.records()) {
    if (record.logger == LOGGER) lines.emplace_back(record.level, record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<support::Level, std::string>>{
                       {support::Level::info, "[MediaGate] Stripped HISTORICAL media from 1 message(s) to save tokens"},
                       {support::Level::debug, "Failed to dispatch media_stripped event: stream closed"}}));
}

// Points at a test-local Event that nothing sets, so blocking_sink stays suspended. The test
// resets the pointer to nullptr before that Event goes out of scope.
runtime::Event* never_set = nullptr;
runtime::Task<void> blocking_sink(std::string, Value, Value) { co_await never_set->wait(); }

runtime::Task<bool> cancel_during_dispatch(MediaGateProcessor* gate, ContextPtr context) {
  // Lets one second of paused-clock time pass so the gate reaches the blocked dispatch, then
  // cancels it. A CancelledError from the await is swallowed here. The result is whether the task
  // ended cancelled, which holds only if the gate let the cancellation through.
  auto handle = runtime::spawn(gate->process(context));
  co_await runtime::sleep(1.0);
  EXPECT_FALSE(handle.done());
  handle.cancel();
  try {
    co_await handle;
  } catch (const runtime::CancelledError&) {
  }
  co_return handle.cancelled();
}

TEST(MediaGateProcessor, CancellationDuringDispatchIsNotCaught) {
  runtime::Event never;
  never_set = &never;
  SinkScope sink{utils::CustomEventSink(&blocking_sink)};
  auto context = make_context({2, 5, 9});
  runtime::EventLoop loop(runtime::Clock::paused);
  support::LogCapture capture;
  MediaGateProcessor gate;
  EXPECT_TRUE(loop.run_until_complete(cancel_during_dispatch(&gate, context)));
  // Stripping, the credit and the info line all come before the dispatch, so they survive the
  // cancellation.
  EXPECT_EQ(stripped_indices(context), (std::set<int>{2}));
  EXPECT_EQ(context->tokens_saved, 500);
  EXPECT_EQ(capture.messages(LOGGER),
            std::vector<std::string>{"[MediaGate] Stripped HISTORICAL media from 1 message(s) to save tokens"});
  never_set = nullptr;
}

TEST(MediaGateProcessor, ShouldProcessIsTheInverseOfThePreservationCheck) {
  struct Case {
    const char* behaviour;
    bool is_resume;
    Value merged;
    bool expected;
  };
  // A resumed run, or an active hitl session in merged_context, makes the preservation check
  // answer true, so should_process answers false; a plain run is processed.
  const Case cases[] = {
      {"plain run", false, Value::object(), true},
      {"resumed run", true, Value::object(), false},
      {"hitl session", false, {{"hitl_session_active", true}}, false},
  };
  runtime::EventLoop loop(runtime::Clock::paused);
  MediaGateProcessor gate;
  for (const Case& c : cases) {
    auto context = make_context({});
    context->is_resume = c.is_resume;
    context->merged_context = c.merged;
    EXPECT_EQ(loop.run_until_complete(gate.should_process(context)), c.expected) << c.behaviour;
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
