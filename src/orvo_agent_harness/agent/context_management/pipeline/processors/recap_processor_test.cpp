/*
 * Tests the summarize stage and its process-wide circuit breaker: the breaker's open, cooldown,
 * probe and recovery rules, the classing of errors, the summarize decision with its one-shot flag
 * and hot-cache deferral, the model path and the deterministic fallback. Each test runs on a fixed
 * wall time, with a token estimator that sums the counts tagged onto messages and a summarize
 * decider that records what it was asked. State, metrics and every host hook are reset around each
 * test, because the breaker and the flag are module data shared by all processors. Most process
 * tests chain several calls, so their order matters.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/testing/fake_model.hpp"
#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summarizer.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/artifact_tracker.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/task_metrics.hpp"
#include "orvo_agent_harness/observability/auth_detector.hpp"
#include "orvo_agent_harness/observability/metrics/circuit_breaker_metrics.hpp"
#include "orvo_agent_harness/utils/testing/tagged_tokens.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/testing/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

using orvo_agent_harness::utils::testing::sum_tokens;
using orvo_agent_harness::utils::testing::with_tokens;

using support::Value;
using Strings = std::vector<std::string>;
using observability::APIResponse;
using observability::APIStatusError;
namespace metrics = observability::metrics;

// Log records are filtered by this logger name, so only the processor's own lines are compared.
constexpr const char* LOGGER = "orvo_agent_harness.agent.context_management.pipeline.processors.recap_processor";
constexpr const char* MARKER = "[Deterministic fallback — verify via files/commands] ";
// The first 50 characters of the marker: what the done logs show of a
// fallback goal.
constexpr const char* MARKER_HEAD = "[Deterministic fallback — verify via files/command";
// A fixed wall time set before each test; cooldowns and cache windows are measured as offsets from
// it.
constexpr double START = 1'700'000'000.0;

// ---- message builders (token counts go through the test estimator) ----------

chat::MessagePtr human(Value content, std::int64_t tokens = 0) {
  // The tagged count is what sum_tokens later reads back, so each list's cost is the sum of the
  // numbers given here.
  return with_tokens(std::make_shared<chat::HumanMessage>(std::move(content)), tokens);
}
chat::MessagePtr ai(Value content, std::int64_t tokens = 0) {
  return with_tokens(std::make_shared<chat::AIMessage>(std::move(content)), tokens);
}
chat::MessagePtr system(std::string text, std::int64_t tokens = 0) {
  return with_tokens(std::make_shared<chat::SystemMessage>(std::move(text)), tokens);
}
chat::MessagePtr tool(std::string text, std::int64_t tokens = 0) {
  return with_tokens(std::make_shared<chat::ToolMessage>(std::move(text), "call-1", "read"), tokens);
}


ContextPtr make_context(chat::Messages messages) {
  // A minimal context: only the messages and a query are set, so metadata, chat id and both model
  // fields start empty.
  return std::make_shared<ProcessorContext>(ProcessorContext{.messages = std::move(messages), .user_query = "q"});
}

// Only valid for messages whose content is a plain text.
std::string text(const chat::MessagePtr& message) { return message->content.get<std::string>(); }

// The module's records as "LEVEL message".
Strings levelled(const support::LogCapture& capture) {
  Strings out;
  for (const support::LogRecord& record : capture.records()) {
    // Keeps the level name in front, so the tests can tell WARNING from INFO lines of the same
    // text.
    if (record.logger == LOGGER) out.push_back(std::string(support::level_name(record.level)) + " " + record.message);
  }
  return out;
}

// Empty until a summarize run writes the gauge; in these tests it reads 2 once the breaker is
// opened by a run and 0 once it closes.
std::optional<double> gauge() { return metrics::circuit_breaker_state.value({{"component", "summarize"}}); }
std::optional<double> failures_counted(const std::string& error_type) {
  return metrics::circuit_breaker_failures_total.value({{"component", "summarize"}, {"error_type", error_type}});
}

// What the summarizer's decision was asked.
struct DecisionCall {
  // Set from the decider's third argument, so a test can check that the one-shot flag reached
  // exactly one decision.
  bool ignore_api_tokens;
};

class RecapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The breaker and flag outlive each test, so they must be reset both here and in TearDown.
    _reset_summarize_state_for_testing();
    metrics::circuit_breaker_state.clear();
    metrics::circuit_breaker_failures_total.clear();
    runtime::set_wall_time(START);
    // Makes token estimates depend only on the counts tagged by the builders above.
    utils::set_token_estimator_for_testing(sum_tokens);
    // Records every decision and answers summarize_due, so a test controls whether the history
    // must shrink.
    strategies::set_summarize_decider_for_testing(
        [this](const chat::Messages&, const infra::ContextConfig&, bool ignore_api_tokens) {
          decisions.push_back({ignore_api_tokens});
          return summarize_due;
        });
  }
  // Every hook installed by a test is put back to its default here, so a failing test cannot leak
  // state into the next one.
  void TearDown() override {
    _reset_summarize_state_for_testing();
    utils::set_token_estimator_for_testing({});
    strategies::set_summarize_decider_for_testing({});
    strategies::set_pre_compact_provider({});
    infra::set_cache_break_detector(nullptr);
    tracking::set_artifact_tracker_lookup_for_testing({});
    tracking::set_task_metrics_lookup_for_testing({});
    observability::set_auth_detector_for_testing({});
    observability::set_auth_error_hint_for_testing({});
  }

  // Runs the coroutine to its end on the test loop; the decision itself never suspends.
  bool decide(const ContextPtr& context) { return loop.run_until_complete(processor.should_process(context)); }
  ContextPtr run(const ContextPtr& context) { return loop.run_until_complete(processor.process(context)); }

  // Leaves the one-shot flag set, as any finished summary does.
  void set_one_shot_flag() {
    // An empty context with zero original tokens still finishes a summary, which is the cheapest
    // way to set the flag; its log line is dropped.
    processor._apply_deterministic_fallback(make_context({}), 0, Value());
    logs.clear();
  }

  runtime::EventLoop loop{runtime::Clock::paused};
  RecapProcessor processor;
  std::vector<DecisionCall> decisions;
  // True by default, so process paths that ask the decider go ahead.
  bool summarize_due = true;
  support::LogCapture logs;
};

// ---- the circuit breaker -------------------------------------------------------

TEST_F(RecapTest, FreshProcessIsClosedWithTheAuthCooldown) {
  // A fresh load is closed with no failures, but the stored cooldown is the auth value of 1800 s
  // until the breaker first opens.
  EXPECT_FALSE(_is_circuit_open());
  EXPECT_FALSE(_is_half_open_probe());
  EXPECT_EQ(_get_failures(), 0);
  EXPECT_EQ(_get_circuit_cooldown_seconds(), 1800);
  EXPECT_FALSE(_get_circuit_open_time().has_value());
  EXPECT_FALSE(_get_skip_next_api_token_check());
  EXPECT_EQ(processor.name(), "summarize");
  EXPECT_EQ(processor.config, infra::DEFAULT_CONTEXT_CONFIG);
}

TEST_F(RecapTest, SetFailuresOpensWithTheCooldownOfTheClass) {
  struct Case {
    const char* what;
    int n;
    std::optional<std::string> error_type;  // nullopt: the default class
    int cooldown;
    Strings logs;
  };
  // Each case starts from a reset; the cooldown reads 1800 unless opening changed it, and the open
  // time is set only by opening.
  const std::vector<Case> cases = {
      {"below three changes only the count", 2, "transient", 1800, {}},
      {"transient", 3, "transient", 60, {"[Summarize] Circuit breaker opened, cooldown: 60s (type: transient)"}},
      {"permanent", 3, "permanent", 600, {"[Summarize] Circuit breaker opened, cooldown: 600s (type: permanent)"}},
      {"auth", 3, "auth", 1800, {"[Summarize] Circuit breaker opened, cooldown: 1800s (type: auth)"}},
      {"default class is auth", 4, std::nullopt, 1800,
       {"[Summarize] Circuit breaker opened, cooldown: 1800s (type: auth)"}},
      {"unknown class counts as transient", 3, "timeout", 60,
       {"[Summarize] Circuit breaker opened, cooldown: 60s (type: timeout)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _reset_summarize_state_for_testing();
    logs.clear();
    if (c.error_type) {
      _set_failures(c.n, *c.error_type);
    } else {
      _set_failures(c.n);
    }
    EXPECT_EQ(_get_failures(), c.n);
    EXPECT_EQ(_get_circuit_cooldown_seconds(), c.cooldown);
    EXPECT_EQ(logs.messages(LOGGER), c.logs);
    EXPECT_EQ(_get_circuit_open_time(), c.logs.empty() ? std::nullopt : std::optional<double>(START));
  }
}

TEST_F(RecapTest, CooldownIsStrictThenTheBreakerRecoversByItself) {
  // Opens at START with the 600 s permanent cooldown; the three fallback calls show that recovery
  // clears that count too.
  _set_failures(3, "permanent");
  for (int i = 0; i < 3; ++i) _record_fallback_call();
  runtime::set_wall_time(START + 600);
  // The cooldown check is strict: 600 s elapsed is not more than 600, so the breaker stays open
  // and the count stays 3.
  EXPECT_TRUE(_is_circuit_open());  // exactly the cooldown: still open
  EXPECT_EQ(_get_failures(), 3);
  // _set_failures alone writes no gauge; only a summarize run does.
  EXPECT_FALSE(gauge().has_value());

  logs.clear();
  // Half a second past the cooldown the breaker closes itself on this read, with no model call.
  runtime::set_wall_time(START + 600.5);
  EXPECT_FALSE(_is_circuit_open());
  EXPECT_EQ(levelled(logs),
            (Strings{"INFO [Summarize] Circuit breaker cooldown completed (600s) — attempting auto-recovery"}));
  EXPECT_EQ(_get_failures(), 0);
  EXPECT_EQ(_get_fallback_calls(), 0);
  EXPECT_FALSE(_get_circuit_open_time().has_value());
  // Recovery clears count, fallback calls and open time but leaves the last cooldown in place.
  EXPECT_EQ(_get_circuit_cooldown_seconds(), 600);  // kept
  EXPECT_EQ(gauge(), 0.0);
}

TEST_F(RecapTest, FailureWhileOpenRestartsTheCooldown) {
  // Opening again while open moves the open time to the later failure, so the 60 s run from
  // START+50 and end after START+110.
  _set_failures(3, "transient");
  runtime::set_wall_time(START + 50);
  _set_failures(4, "transient");
  EXPECT_EQ(_get_circuit_open_time(), START + 50);
  runtime::set_wall_time(START + 100);
  EXPECT_TRUE(_is_circuit_open());
  runtime::set_wall_time(START + 110.5);
  // 110.5 − 50 = 60.5, more than the 60 s transient cooldown, so the reopened breaker now closes.
  EXPECT_FALSE(_is_circuit_open());
}

TEST_F(RecapTest, HalfOpenProbeOnEverySecondFallbackCall) {
  // A probe needs a positive even count: 0 is excluded, 2 and 4 qualify, 1 and 3 do not.
  const std::vector<bool> expected = {false, false, true, false, true};  // counts 0..4
  for (std::size_t count = 0; count < expected.size(); ++count) {
    SCOPED_TRACE(count);
    EXPECT_EQ(_get_fallback_calls(), static_cast<int>(count));
    EXPECT_EQ(_is_half_open_probe(), expected[count]);
    _record_fallback_call();
  }
}

TEST_F(RecapTest, ClassifiesErrorsByTextThenStatus) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    const char* expected;
  };
  // Builds an APIStatusError with an optional own status and a response carrying another status,
  // to test which status the classifier reads.
  auto with_response = [](std::optional<int> own, int answered) {
    auto response = std::make_shared<APIResponse>(APIResponse{.status_code = answered});
    return std::make_exception_ptr(APIStatusError("upstream said no", own, response));
  };
  // Text rules are checked before status rules and auth text before permanent text; an own status
  // of 500 hides a response 404, while 0 or no own status defers to the response.
  const std::vector<Case> cases = {
      {"capitals", std::make_exception_ptr(std::runtime_error("MODEL NOT FOUND: gpt-x")), "permanent"},
      {"auth keyword in any case", std::make_exception_ptr(std::runtime_error("401 Unauthorized")), "auth"},
      {"auth wins over permanent",
       std::make_exception_ptr(std::runtime_error("forbidden: the model does not exist")), "auth"},
      {"not available", std::make_exception_ptr(std::runtime_error("service not available")), "permanent"},
      {"no available channel", std::make_exception_ptr(std::runtime_error("No available channel for x")),
       "permanent"},
      {"authentication failed", std::make_exception_ptr(std::invalid_argument("Authentication Failed")), "auth"},
      {"plain fault", std::make_exception_ptr(std::runtime_error("connection reset")), "transient"},
      {"status 503", std::make_exception_ptr(APIStatusError("busy", 503)), "permanent"},
      {"status 500", std::make_exception_ptr(APIStatusError("busy", 500)), "transient"},
      {"no status, response 404", with_response(std::nullopt, 404), "permanent"},
      {"status 0 defers to the response", with_response(0, 404), "permanent"},
      {"own status wins over the response", with_response(500, 404), "transient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(_classify_error_type(error), c.expected);
    }
  }
}

// ---- the decision --------------------------------------------------------------

TEST_F(RecapTest, ContextWithASummaryIsNeverProcessed) {
  // Sets the flag first to show that an existing summary refuses before the flag is consumed or
  // the decider is asked.
  set_one_shot_flag();
  auto context = make_context({human("hi")});
  context->structured_summary = infra::StructuredSummary{.user_goal = "g"};
  context->metadata["force_proactive_reset"] = true;
  EXPECT_FALSE(decide(context));
  EXPECT_TRUE(decisions.empty());
  EXPECT_TRUE(_get_skip_next_api_token_check());
}

TEST_F(RecapTest, ForcedResetIgnoresCacheAndSummarizerAndKeepsTheFlag) {
  // The decider would say no and the last activity is one second old, yet the forced reset answers
  // true without reading either.
  set_one_shot_flag();
  summarize_due = false;
  auto context = make_context({human("hi", 10)});
  context->metadata["force_proactive_reset"] = true;
  context->metadata["last_activity_time"] = START - 1;
  EXPECT_TRUE(decide(context));
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"Explicit boundary reset: subtask ended, triggering proactive context compaction"}));
  // The forced path neither asks the summarizer nor consumes the flag nor marks compaction debt.
  EXPECT_TRUE(decisions.empty());
  EXPECT_TRUE(_get_skip_next_api_token_check());
  EXPECT_FALSE(context->metadata.contains("compaction_debt_pending"));
}

TEST_F(RecapTest, OneShotFlagMakesOneDecisionIgnoreProviderTokens) {
  set_one_shot_flag();
  summarize_due = false;
  auto context = make_context({human("hi")});
  // A zero is a falsy value, so the forced reset is not taken and the ordinary path runs.
  context->metadata["force_proactive_reset"] = 0;  // not set
  EXPECT_FALSE(decide(context));
  // The first decision consumed the flag: it asked with ignore_api_tokens true and the second asks
  // with false.
  EXPECT_FALSE(_get_skip_next_api_token_check());
  EXPECT_FALSE(decide(context));
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_TRUE(decisions[0].ignore_api_tokens);
  EXPECT_FALSE(decisions[1].ignore_api_tokens);
  EXPECT_TRUE(logs.messages(LOGGER).empty());
}

TEST_F(RecapTest, HotCacheDefersBelowNinetyPercentOfTheWindow) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> max_context_tokens;
    std::int64_t tokens;
    Value last_activity;  // null: absent
    bool deferred;
  };
  // Default window 128000, 90% is 115200; below that, activity less than 300 s old defers, and a
  // time that is not a number counts as cold.
  const std::vector<Case> cases = {
      {"299.9 s ago is hot", std::nullopt, 1000, START - 299.9, true},
      {"300 s ago is cold", std::nullopt, 1000, START - 300, false},
      {"integer time", 0, 1000, static_cast<std::int64_t>(START) - 10, true},
      {"future time is hot", 0, 1000, START + 50, true},
      {"text time is cold", std::nullopt, 1000, "1700000000", false},
      {"absent time is cold", std::nullopt, 1000, Value(), false},
      {"just below 90% of 128000", std::nullopt, 115199, START - 1, true},
      {"exactly 90% of 128000 is not deferred", 0, 115200, START - 1, false},
      {"configured window", 1000, 899, START - 1, true},
      {"90% of the configured window", 1000, 900, START - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    infra::ContextConfig config;
    config.max_context_tokens = c.max_context_tokens;
    RecapProcessor configured(config);
    auto context = make_context({human("hi", c.tokens)});
    // A null case value means the key is left out of the metadata, not set to null.
    if (!c.last_activity.is_null()) context->metadata["last_activity_time"] = c.last_activity;
    EXPECT_EQ(configured._should_bypass_for_hot_cache(*context, c.tokens), c.deferred);
    EXPECT_EQ(loop.run_until_complete(configured.should_process(context)), !c.deferred);
    const std::string tokens = std::to_string(c.tokens);
    if (c.deferred) {
      EXPECT_EQ(logs.messages(LOGGER),
                (Strings{"[Summarize] Hot cache bypass (tokens=" + tokens + "), marking compaction_debt_pending"}));
      EXPECT_EQ(context->metadata.value("compaction_debt_pending", false), true);
    } else {
      EXPECT_EQ(logs.messages(LOGGER),
                (Strings{"[Summarize] Cold cache or hard limit reached (tokens=" + tokens + "), starting summarization"}));
      EXPECT_FALSE(context->metadata.contains("compaction_debt_pending"));
    }
  }
}

TEST_F(RecapTest, DeferralMarksTheChatsTaskMetricsWhenThereAreAny) {
  auto metrics = std::make_shared<tracking::TaskMetrics>();
  Strings asked;
  // Records each chat id looked up and returns metrics only for "tracked", to show when the lookup
  // is skipped.
  tracking::set_task_metrics_lookup_for_testing([&](const std::string& chat_id) {
    asked.push_back(chat_id);
    return chat_id == "tracked" ? metrics : nullptr;
  });
  struct Case {
    std::optional<std::string> chat_id;
    Strings asked;
  };
  // No chat id and the empty id skip the lookup; an unknown id is looked up and yields nothing.
  const std::vector<Case> cases = {{std::nullopt, {}}, {"", {}}, {"untracked", {"untracked"}},
                                   {"tracked", {"tracked"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat_id.value_or("<none>"));
    asked.clear();
    auto context = make_context({human("hi", 10)});
    context->chat_id = c.chat_id;
    context->metadata["last_activity_time"] = START;
    EXPECT_FALSE(decide(context));
    EXPECT_EQ(context->metadata["compaction_debt_pending"], true);
    EXPECT_EQ(asked, c.asked);
  }
  // Only the "tracked" case could have set this, proving the debt mark reaches the chat's metrics.
  EXPECT_TRUE(metrics->compaction_debt_pending);
}

TEST_F(RecapTest, SummarizerSayingNoAnswersFalseQuietly) {
  // A plain no from the summarizer is not logged; only hot-cache and cold-cache outcomes write
  // lines.
  summarize_due = false;
  EXPECT_FALSE(decide(make_context({human("hi")})));
  EXPECT_TRUE(logs.messages(LOGGER).empty());
}

TEST_F(RecapTest, FocusTopicComesFromTheGoalHint) {
  struct Case {
    const char* what;
    Value metadata;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no intent", Value::object(), ""},
      {"intent not a mapping", {{"compression_intent", "fix"}}, ""},
      {"hint absent", {{"compression_intent", {{"focus_files", {"a.py"}}}}}, ""},
      {"hint not text", {{"compression_intent", {{"user_goal_hint", 7}}}}, ""},
      {"hint stripped", {{"compression_intent", {{"user_goal_hint", " \n fix the build\t\n"}}}}, "fix the build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_extract_focus_topic(c.metadata), c.expected);
  }
  EXPECT_THROW(_extract_focus_topic(Value()), support::TypeError);
}

// ---- the summary -----------------------------------------------------------------

Value summary_answer(const std::string& goal) {
  // The model's answer as a JSON object, parsed into the StructuredSummary that the process tests
  // compare against.
  return Value{{"user_goal", goal}, {"completed_actions", {"read: a.py"}}, {"last_action", "ran tests"}};
}

TEST_F(RecapTest, CachePreservationLeavesTheContextAlone) {
  struct Case {
    bool is_resume;
    Value merged;
    const char* log;
  };
  // Python-style True/False/None in the log come from the processor's formatting of is_resume and
  // the hitl_session_active value.
  const std::vector<Case> cases = {
      {true, Value(), "[Summarize] Skipped for Prompt Cache preservation (is_resume=True, hitl_session_active=None)"},
      {false, {{"hitl_session_active", "yes"}},
       "[Summarize] Skipped for Prompt Cache preservation (is_resume=False, hitl_session_active=yes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // The breaker is open here, yet the skip happens before any fallback call is counted.
    _set_failures(3, "transient");
    logs.clear();
    auto context = make_context({human("hi", 100), ai("ok", 100)});
    const chat::Messages before = context->messages;
    context->is_resume = c.is_resume;
    context->merged_context = c.merged;
    EXPECT_EQ(run(context), context);
    EXPECT_EQ(context->messages, before);
    EXPECT_EQ(context->tokens_saved, 0);
    EXPECT_FALSE(context->structured_summary.has_value());
    EXPECT_EQ(logs.messages(LOGGER), (Strings{c.log}));
    EXPECT_EQ(_get_fallback_calls(), 0);
  }
}

TEST_F(RecapTest, ModelSummaryReplacesTheHistory) {
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  // One queued answer; a second model call would find nothing queued.
  model->reply(summary_answer("Port the parser to the new grammar and keep every test green"));
  auto detector = std::make_shared<infra::CacheBreakDetector>();
  infra::set_cache_break_detector(detector);
  auto pre_compact = std::make_shared<chat::HumanMessage>("plan");
  strategies::set_pre_compact_provider([&](const ProcessorContext&) { return pre_compact; });
  // Two failures and one fallback call so far, both expected to clear on the successful summary.
  _set_failures(2, "transient");
  _record_fallback_call();

  auto head = system("rules", 5);
  auto task = human("port the parser", 10);
  auto recent = ai("latest", 100);
  // 5+10+30000+30000+100 = 60115 tokens; the tail budget of 25600 keeps only "latest" (100), since
  // adding an older 30000 would exceed it.
  auto context = make_context({head, task, ai("old answer", 30000), ai("older answer", 30000), recent});
  context->llm = model;
  context->chat_id = "chat-1";
  context->metadata["last_message_db_id"] = "m-42";
  context->metadata["compression_intent"] = {{"user_goal_hint", "  parser  "}};
  EXPECT_EQ(run(context), context);

  ASSERT_EQ(model->calls.size(), 1u);
  // The focus hint is stripped of its spaces before it is appended to the last prompt message.
  EXPECT_TRUE(text(model->calls[0].back()).ends_with("\nFocus on: parser\n"));
  ASSERT_EQ(context->messages.size(), 5u);
  EXPECT_EQ(context->messages[0], head);
  // The system message and the first user task form the protected head and are kept as the same
  // objects.
  EXPECT_EQ(context->messages[1], task);  // the protected head holds the task
  EXPECT_EQ(context->messages[2], pre_compact);
  EXPECT_EQ(context->messages[4], recent);
  const infra::StructuredSummary expected{.user_goal = "Port the parser to the new grammar and keep every test green",
                                          .completed_actions = {"read: a.py"},
                                          .last_action = "ran tests"};
  EXPECT_EQ(context->messages[3]->content, strategies::create_summary_message(expected, "chat-1")->content);
  EXPECT_EQ(context->structured_summary, expected);
  // New list is 5+10+0+0+100 = 115 (pre-compact message and summary are untagged), so 60115 − 115
  // = 60000 saved.
  EXPECT_EQ(context->tokens_saved, 60000);
  EXPECT_EQ(context->last_summarized_message_id, "m-42");
  EXPECT_EQ(detector->compaction_count(), 1);
  EXPECT_FALSE(context->metadata.contains("summarize_fallback_used"));
  EXPECT_EQ(_get_failures(), 0);
  EXPECT_EQ(_get_fallback_calls(), 0);
  EXPECT_TRUE(_get_skip_next_api_token_check());
  EXPECT_EQ(gauge(), 0.0);
  // The goal in the log is its first 50 characters followed by "...".
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"[Summarize] done | goal: Port the parser to the new grammar and keep every ... | saved: "
                     "60000 tokens"}));
}

TEST_F(RecapTest, SummarizerModelIsPreferredOverTheMainModel) {
  // With both set, only the summarizer model is called; the main model answers only when it is the
  // sole client.
  auto main_model = std::make_shared<chat::testing::FakeChatModel>("main");
  auto light_model = std::make_shared<chat::testing::FakeChatModel>("light");
  light_model->reply(summary_answer("g"));
  main_model->reply(summary_answer("g"));
  auto context = make_context({human("hi")});
  context->llm = main_model;
  context->summarizer_llm = light_model;
  run(context);
  EXPECT_EQ(light_model->calls.size(), 1u);
  EXPECT_TRUE(main_model->calls.empty());

  auto only_main = make_context({human("hi")});
  only_main->llm = main_model;
  run(only_main);
  EXPECT_EQ(main_model->calls.size(), 1u);
}

TEST_F(RecapTest, SavingAndMessageIdFollowTheirRules) {
  struct Case {
    const char* what;
    Value last_message_db_id;  // null: absent
    std::optional<std::string> expected_id;
  };
  // Only a non-empty text replaces the stored id; absent, empty or numeric values keep "kept".
  const std::vector<Case> cases = {
      {"absent", Value(), "kept"}, {"empty", "", "kept"}, {"number", 42, "kept"}, {"text", "m-9", "m-9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = std::make_shared<chat::testing::FakeChatModel>();
    model->reply(summary_answer("g"));
    // The summary message costs nothing and the kept tail is the whole
    // (tiny) history, so the new list is larger than the old one.
    auto context = make_context({human("hi", 7)});
    context->llm = model;
    context->tokens_saved = 100;
    context->last_summarized_message_id = "kept";
    if (!c.last_message_db_id.is_null()) context->metadata["last_message_db_id"] = c.last_message_db_id;
    run(context);
    // The one message stays as the head, so the new list also costs 7 and the saving adds nothing.
    EXPECT_EQ(context->tokens_saved, 100);  // 7 - 7
    EXPECT_EQ(context->last_summarized_message_id, c.expected_id);
  }
  // A larger new history lowers the total.
  strategies::set_pre_compact_provider([](const ProcessorContext&) { return with_tokens(std::make_shared<chat::HumanMessage>("p"), 50); });
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  model->reply(summary_answer("g"));
  auto context = make_context({human("hi", 7)});
  context->llm = model;
  run(context);
  // This context starts at 0, so the total becomes 7 − 57 = −50.
  EXPECT_EQ(context->tokens_saved, -50);
}

TEST_F(RecapTest, NoModelClientFallsBackWithTheReason) {
  struct Case {
    int failures;
    const char* reason;
  };
  // Without a model the reason is "no LLM client"; with a model absent and three failures the open
  // breaker is reported first as "circuit breaker tripped".
  for (const Case& c : {Case{0, "no LLM client"}, Case{3, "circuit breaker tripped"}}) {
    SCOPED_TRACE(c.reason);
    _reset_summarize_state_for_testing();
    _set_failures(c.failures, "transient");
    logs.clear();
    auto context = make_context({human("do it", 10), ai("done", 10)});
    run(context);
    EXPECT_EQ(logs.messages(LOGGER),
              (Strings{std::string("[Summarize] ") + c.reason + " — using deterministic fallback",
                       std::string("[Summarize] deterministic fallback applied | goal: ") + MARKER_HEAD +
                           "... | saved: 0 tokens"}));
    // Each deterministic fallback counts one call, whatever the reason.
    EXPECT_EQ(_get_fallback_calls(), 1);
    ASSERT_TRUE(context->structured_summary.has_value());
    EXPECT_EQ(context->structured_summary->user_goal, std::string(MARKER) + "do it");
    EXPECT_EQ(context->metadata["summarize_fallback_used"], true);
  }
}

TEST_F(RecapTest, BreakerOpensAfterThreeFailuresThenProbesEverySecondCall) {
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  // Three queued failures followed by one good answer, consumed one per model call.
  for (int i = 0; i < 3; ++i) model->fail(std::make_exception_ptr(std::runtime_error("connection reset")));
  model->reply(summary_answer("recovered goal"));

  auto call = [&] {
    logs.clear();
    auto context = make_context({human("hi", 10)});
    context->llm = model;
    run(context);
    return context;
  };
  const std::string failed_tail = " | RuntimeError: connection reset — using deterministic fallback";
  const std::string fallback_log =
      std::string("[Summarize] deterministic fallback applied | goal: ") + MARKER_HEAD + "... | saved: 0 tokens";

  call();
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"[Summarize] LLM failed (1/3) [type: transient, cooldown: 1800s]" + failed_tail, fallback_log}));
  EXPECT_FALSE(gauge().has_value());
  EXPECT_FALSE(_is_circuit_open());
  call();
  EXPECT_EQ(_get_failures(), 2);
  // The third failure opens the breaker before its own failure line is written, so the opening
  // warning comes first.
  auto third = call();
  EXPECT_EQ(levelled(logs),
            (Strings{"WARNING [Summarize] Circuit breaker opened, cooldown: 60s (type: transient)",
                     "WARNING [Summarize] LLM failed (3/3) [type: transient, cooldown: 60s]" + failed_tail,
                     "INFO " + fallback_log}));
  // Three failures counted under "other": transient errors whose text lacks "timeout" are labelled
  // so.
  EXPECT_EQ(gauge(), 2.0);
  EXPECT_EQ(failures_counted("other"), 3.0);
  EXPECT_EQ(_get_fallback_calls(), 3);
  EXPECT_EQ(third->structured_summary->user_goal, std::string(MARKER) + "hi");

  // Fallback count 3 is odd, so the open breaker refuses the model and count goes to 4.
  call();  // odd count: falls back without asking the model
  EXPECT_EQ(levelled(logs),
            (Strings{"WARNING [Summarize] circuit breaker tripped — using deterministic fallback",
                     "INFO " + fallback_log}));
  EXPECT_EQ(model->calls.size(), 3u);
  EXPECT_EQ(_get_fallback_calls(), 4);

  // Count 4 is even, so this call probes the model and its success closes the breaker and clears
  // both counts.
  auto probe = call();  // even count: the half-open probe reaches the model
  EXPECT_EQ(model->calls.size(), 4u);
  EXPECT_EQ(levelled(logs), (Strings{"INFO [Summarize] half-open probe — attempting LLM recovery",
                                     "INFO [Summarize] done | goal: recovered goal... | saved: 0 tokens"}));
  EXPECT_EQ(probe->structured_summary->user_goal, "recovered goal");
  EXPECT_EQ(_get_failures(), 0);
  EXPECT_EQ(_get_fallback_calls(), 0);
  EXPECT_EQ(gauge(), 0.0);
}

TEST_F(RecapTest, FailedSummariesAreCountedByType) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    const char* label;
    const char* log;
  };
  // The metric label splits transient errors into "timeout" (text holding timeout in any case) and
  // "other"; the cooldown shown is still the load-time 1800 s.
  const std::vector<Case> cases = {
      {"timeout in any case", std::make_exception_ptr(std::runtime_error("Request TimeOut after 30s")), "timeout",
       "[Summarize] LLM failed (1/3) [type: transient, cooldown: 1800s] | RuntimeError: Request TimeOut after 30s "
       "— using deterministic fallback"},
      {"other transient", std::make_exception_ptr(std::invalid_argument("bad chunk")), "other",
       "[Summarize] LLM failed (1/3) [type: transient, cooldown: 1800s] | ValueError: bad chunk — using "
       "deterministic fallback"},
      {"permanent", std::make_exception_ptr(APIStatusError("gateway down", 503)), "permanent",
       "[Summarize] LLM failed (1/3) [type: permanent, cooldown: 1800s] | APIStatusError: gateway down — using "
       "deterministic fallback"},
      {"answer that is not a summary", std::exception_ptr(), "other",
       "[Summarize] LLM failed (1/3) [type: transient, cooldown: 1800s] | JSONDecodeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _reset_summarize_state_for_testing();
    metrics::circuit_breaker_failures_total.clear();
    logs.clear();
    auto model = std::make_shared<chat::testing::FakeChatModel>();
    if (c.error) {
      model->fail(c.error);
    } else {
      // An answer that cannot be parsed as JSON is treated as a failed model summary, classed
      // transient.
      model->reply("this is not JSON");
    }
    auto context = make_context({human("hi", 10)});
    context->llm = model;
    run(context);
    EXPECT_EQ(failures_counted(c.label), 1.0);
    ASSERT_EQ(logs.messages(LOGGER).size(), 2u);
    if (c.error) {
      EXPECT_EQ(logs.messages(LOGGER)[0], c.log);
    } else {
      EXPECT_TRUE(logs.messages(LOGGER)[0].starts_with("[Summarize] LLM failed (1/3) [type: transient, cooldown: 1800s] | "));
    }
    EXPECT_EQ(_get_failures(), 1);
    EXPECT_EQ(_get_fallback_calls(), 1);
    EXPECT_EQ(context->structured_summary->user_goal, std::string(MARKER) + "hi");
  }
}

TEST_F(RecapTest, AuthFailureOpensTheBreakerForHalfAnHour) {
  // The hint text is appended to the auth error line.
  observability::set_auth_error_hint_for_testing([](const std::exception&) { return std::string("rotate the key"); });
  // Opens the breaker with five failures at START; the 60 s cooldown has not run out during this
  // test.
  _set_failures(5, "transient");
  logs.clear();
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  model->fail(std::make_exception_ptr(APIStatusError("key rejected", 401)));
  auto first = human("keep me", 10);
  auto context = make_context({first});
  context->summarizer_llm = model;
  // The breaker is open (count 5) but the count of fallback calls is 0: no
  // probe, so make it even first.
  _record_fallback_call();
  _record_fallback_call();
  // Two recorded fallback calls make the count even, so the open breaker lets this one model
  // attempt through.
  run(context);
  EXPECT_EQ(levelled(logs),
            (Strings{"INFO [Summarize] half-open probe — attempting LLM recovery",
                     "WARNING [Summarize] Circuit breaker opened, cooldown: 1800s (type: auth)",
                     "ERROR [Summarize] Auth failure — circuit breaker opened (30min cooldown) | APIStatusError: key "
                     "rejected | Hint: rotate the key",
                     std::string("INFO [Summarize] deterministic fallback applied | goal: ") + MARKER_HEAD +
                         "... | saved: 0 tokens"}));
  // An auth failure sets the count to 3 instead of adding one to 5, and reopens with the 1800 s
  // auth cooldown.
  EXPECT_EQ(_get_failures(), 3);
  EXPECT_EQ(_get_circuit_cooldown_seconds(), 1800);
  EXPECT_EQ(_get_fallback_calls(), 3);
  EXPECT_EQ(failures_counted("auth"), 1.0);
  EXPECT_EQ(gauge(), 2.0);
  // The fallback worked on the unchanged history.
  EXPECT_EQ(context->structured_summary->user_goal, std::string(MARKER) + "keep me");
  ASSERT_FALSE(context->messages.empty());
  EXPECT_EQ(context->messages.front(), first);  // the task stays in front
}

// `slow` waits for its model until `release` is set; `quick` fails at once
// in the meantime.
runtime::Task<void> fail_while_another_waits(RecapProcessor* processor, ContextPtr slow, ContextPtr quick,
                                             std::shared_ptr<runtime::Event> release) {
  // The slow run is started first and parks inside its model call until the event is set.
  auto slow_run = runtime::spawn(processor->process(slow), "slow");
  co_await runtime::sleep(1.0);
  // The quick run fails completely while the slow one still waits, before release lets the slow
  // model fail.
  co_await processor->process(quick);
  release->set();
  co_await slow_run;
}

TEST_F(RecapTest, FailureCountIsReadAfterTheModelCall) {
  auto release = std::make_shared<runtime::Event>();
  auto slow_model = std::make_shared<chat::testing::FakeChatModel>();
  slow_model->fail(std::make_exception_ptr(std::runtime_error("slow reset")), release);
  auto quick_model = std::make_shared<chat::testing::FakeChatModel>();
  quick_model->fail(std::make_exception_ptr(std::runtime_error("quick reset")));
  auto slow = make_context({human("slow", 10)});
  slow->llm = slow_model;
  auto quick = make_context({human("quick", 10)});
  quick->llm = quick_model;
  loop.run_until_complete(fail_while_another_waits(&processor, slow, quick, release));
  // The slow run counts on top of the failure that happened while it waited.
  EXPECT_EQ(_get_failures(), 2);
  EXPECT_EQ(_get_fallback_calls(), 2);
  Strings failed;
  for (const std::string& message : logs.messages(LOGGER)) {
    if (message.starts_with("[Summarize] LLM failed")) failed.push_back(message);
  }
  EXPECT_EQ(failed, (Strings{"[Summarize] LLM failed (1/3) [type: transient, cooldown: 1800s] | RuntimeError: quick "
                             "reset — using deterministic fallback",
                             "[Summarize] LLM failed (2/3) [type: transient, cooldown: 1800s] | RuntimeError: slow "
                             "reset — using deterministic fallback"}));
  EXPECT_EQ(slow->structured_summary->user_goal, std::string(MARKER) + "slow");
}

runtime::Task<bool> cancel_while_summarizing(RecapProcessor* processor, ContextPtr context) {
  // The model's answer waits on an event that is never set, so the run is still inside the model
  // call when it is cancelled.
  auto handle = runtime::spawn(processor->process(context), "recap");
  co_await runtime::sleep(1.0);
  co_return co_await runtime::testing::cancel_and_await(handle);
}

TEST_F(RecapTest, CancellationPassesThroughAndLeavesEverythingAsItWas) {
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  model->reply(summary_answer("never"), std::make_shared<runtime::Event>());
  auto context = make_context({human("hi", 10), ai("ok", 10)});
  const chat::Messages before = context->messages;
  context->llm = model;
  // The test expects true from the helper, and the model call to have started once.
  EXPECT_TRUE(loop.run_until_complete(cancel_while_summarizing(&processor, context)));
  EXPECT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(context->messages, before);
  EXPECT_FALSE(context->structured_summary.has_value());
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_EQ(_get_failures(), 0);
  EXPECT_EQ(_get_fallback_calls(), 0);
  EXPECT_FALSE(_get_skip_next_api_token_check());
  EXPECT_TRUE(logs.messages(LOGGER).empty());
}

// ---- the deterministic fallback ----------------------------------------------------

TEST_F(RecapTest, BackwardScanFindsGoalTaskAndLastAction) {
  // 299 ASCII letters plus one accented letter is 300 characters but more bytes, showing that cuts
  // count characters.
  const std::string u300 = std::string(299, 'u') + "é";
  const std::string u301 = u300 + "x";
  const std::string a121 = std::string(120, 'a') + "b";
  const Value blocks = Value::array({{{"type", "text"}, {"text", "hi"}}});
  struct Case {
    const char* what;
    chat::Messages messages;
    std::string goal;  // behind the marker
    std::string active_task;
    std::string last_action;
  };
  // The goal takes the newest user message even when empty and "[Unable to extract goal]" when
  // none exists; the active task is the newest non-empty user text met before a non-empty
  // assistant message stops the backward scan.
  const std::vector<Case> cases = {
      {"empty list", {}, "[Unable to extract goal]", "", ""},
      {"only assistant and tool", {ai("first"), tool("r"), ai("")}, "[Unable to extract goal]", "", "first"},
      {"A, B, C", {human("A"), ai("B"), human("C")}, "C", "C", "B"},
      {"B, A, empty user", {ai("B"), human("A"), human("")}, "", "A", "B"},
      {"A, B, empty user stops at B", {human("A"), ai("B"), human("")}, "", "", "B"},
      {"empty assistant passed over", {ai("older"), human("go"), ai("")}, "go", "go", "older"},
      {"300 characters kept whole", {human(u300)}, u300, u300, ""},
      {"301 characters cut", {human(u301)}, u300 + "…", u300 + "…", ""},
      {"121 characters cut to 120", {human("g"), ai(a121)}, "g", "g", std::string(120, 'a') + "…"},
      {"blocks by their printed form", {human("g"), ai(blocks)}, "g", "g", "[{'type': 'text', 'text': 'hi'}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const infra::StructuredSummary summary = _build_deterministic_summary(c.messages, Value::object());
    EXPECT_EQ(summary.user_goal, MARKER + c.goal);
    EXPECT_EQ(summary.active_task, c.active_task);
    EXPECT_EQ(summary.last_action, c.last_action);
    EXPECT_TRUE(summary.key_findings.empty());
    EXPECT_TRUE(summary.errors_and_fixes.empty());
    EXPECT_TRUE(summary.active_state.empty());
    EXPECT_TRUE(summary.completed_actions.empty());
  }
  // The marker's length in code points; its first 50 are what the goal logs show.
  EXPECT_EQ(support::cp_len(MARKER), 53u);
}

TEST_F(RecapTest, CompletedActionsComeFromTheCompactedMarkers) {
  chat::Messages many;
  // Twelve distinct markers, of which only the first ten reach the summary.
  for (int i = 0; i < 12; ++i) many.push_back(tool("COMPACTED: read(f" + std::to_string(i) + ".py) 10 lines"));
  Strings first_ten;
  for (int i = 0; i < 10; ++i) first_ten.push_back("read: f" + std::to_string(i) + ".py");
  struct Case {
    const char* what;
    chat::Messages messages;
    Strings expected;
  };
  // An identifier runs to the first ")" and cannot hold a line break; the prefix match is
  // case-sensitive; user and assistant texts are scanned too.
  const std::vector<Case> cases = {
      {"same marker twice gives one entry",
       {tool("COMPACTED: read(a.py) old"), tool("COMPACTED: read(a.py) again")}, {"read: a.py"}},
      {"twelve markers give the first ten", many, first_ten},
      {"markers in user and assistant text, several per message",
       {human("see COMPACTED: grep(TODO) and COMPACTED: run_tests(unit)"), ai("COMPACTED: ls(src)")},
       {"grep: TODO", "run_tests: unit", "ls: src"}},
      {"identifier ends at the first closing bracket", {tool("COMPACTED: grep(f(x)) 3 hits")}, {"grep: f(x"}},
      {"no line break inside the identifier", {tool("COMPACTED: read(a\nb)")}, {}},
      {"case-sensitive", {tool("compacted: read(a.py)")}, {}},
      {"tool names of any script", {tool("COMPACTED: suche_ä1(ü)")}, {"suche_ä1: ü"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_build_deterministic_summary(c.messages, Value::object()).completed_actions, c.expected);
  }
}

TEST_F(RecapTest, FilesComeFromTheArtifactTracker) {
  auto tracker = std::make_shared<tracking::ArtifactTracker>();
  // a.py appears in both sets but once in the sorted union: a.py, b.py, c.py.
  tracker->created_files = {"b.py", "a.py"};
  tracker->modified_files = {"a.py", "c.py"};
  auto big = std::make_shared<tracking::ArtifactTracker>();
  Strings first_twenty;
  // Zero-padded names so that text order matches number order and the first 20 are f00 to f19.
  for (int i = 0; i < 25; ++i) big->modified_files.insert("f" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  for (int i = 0; i < 20; ++i) first_twenty.push_back("f" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  Strings asked;
  tracking::set_artifact_tracker_lookup_for_testing([&](const std::string& chat_id) {
    asked.push_back(chat_id);
    // An ordinary error from the lookup yields no files and no log line.
    if (chat_id == "broken") throw std::runtime_error("tracker store unavailable");
    if (chat_id == "small") return tracker;
    if (chat_id == "big") return big;
    return std::shared_ptr<tracking::ArtifactTracker>();
  });
  struct Case {
    std::optional<std::string> chat_id;
    Strings expected;
    Strings asked;
  };
  // No chat id and the empty id skip the lookup entirely.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}},
      {"", {}, {}},
      {"none", {}, {"none"}},
      {"broken", {}, {"broken"}},
      {"small", {"a.py", "b.py", "c.py"}, {"small"}},
      {"big", first_twenty, {"big"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat_id.value_or("<none>"));
    asked.clear();
    const auto summary = _build_deterministic_summary({human("g"), ai("a")}, Value::object(), c.chat_id);
    EXPECT_EQ(summary.files_modified, c.expected);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(summary.user_goal, std::string(MARKER) + "g");
    EXPECT_EQ(summary.last_action, "a");
  }
  // Checks every logger, not only the processor's, to show the tracker error is swallowed
  // silently.
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(RecapTest, CancellationInTheTrackerPassesThroughTheFallback) {
  // Cancellation, unlike an ordinary tracker error, must escape the summary builder.
  tracking::set_artifact_tracker_lookup_for_testing(
      [](const std::string&) -> std::shared_ptr<tracking::ArtifactTracker> { throw runtime::CancelledError(); });
  EXPECT_THROW(_build_deterministic_summary({human("g")}, Value::object(), "c"), runtime::CancelledError);
  auto context = make_context({human("g", 10), ai("a", 10)});
  context->chat_id = "c";
  const chat::Messages before = context->messages;
  EXPECT_THROW(processor._apply_deterministic_fallback(context, 20, Value()), runtime::CancelledError);
  // The summary is built before the history is touched, so a cancelled build leaves messages,
  // summary and flag unchanged.
  EXPECT_EQ(context->messages, before);
  EXPECT_FALSE(context->structured_summary.has_value());
  EXPECT_FALSE(_get_skip_next_api_token_check());
}

TEST_F(RecapTest, SnapshotPathOnlyWhenANonEmptyText) {
  struct Case {
    Value metadata;
    const char* expected;
  };
  // Only a non-empty text path is copied; empty text and a number both give the empty text.
  const std::vector<Case> cases = {{Value::object(), ""},
                                   {{{"context_snapshot_path", ""}}, ""},
                                   {{{"context_snapshot_path", 12}}, ""},
                                   {{{"context_snapshot_path", "/snap/1.json"}}, "/snap/1.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    EXPECT_EQ(_build_deterministic_summary({}, c.metadata).context_dump_path, c.expected);
  }
  EXPECT_THROW(_build_deterministic_summary({}, Value::array()), support::TypeError);
}

TEST_F(RecapTest, FallbackRebuildsHistoryWithinTheTailBudget) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> max_context_tokens;
    std::optional<double> tail_budget_ratio;
    std::size_t tail;  // messages kept behind the summary
  };
  // Newest first the tail costs 10000, 15000, 5000: 25000 fits 25600, 30000
  // fits exactly 30000.
  const std::vector<Case> cases = {
      {"unset window and no ratio: 25600", std::nullopt, std::nullopt, 2},
      {"zero window, default ratio: 25600", 0, 0.2, 2},
      {"200000 at 0.15: 30000", 200000, 0.15, 3},
  };
  // Tail newest first costs 10000, 15000, 5000; with 25600 two fit (25000), with 200000 × 0.15 =
  // 30000 all three fit exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    _reset_summarize_state_for_testing();
    infra::ContextConfig config;
    config.max_context_tokens = c.max_context_tokens;
    config.tail_budget_ratio = c.tail_budget_ratio;
    RecapProcessor configured(config);
    // The protected head: the system message and the task.
    const chat::Messages head = {system("rules", 100), human("first ask", 40000)};
    const chat::Messages tail = {ai("answer", 5000), human("now fix it", 15000), ai("on it", 10000)};
    chat::Messages messages = head;
    messages.insert(messages.end(), tail.begin(), tail.end());
    auto context = make_context(messages);
    context->chat_id = "c-7";
    context->tokens_saved = 5;
    context->last_summarized_message_id = "kept";
    // 70100 is the tagged cost of all five messages: 100 + 40000 + 5000 + 15000 + 10000.
    EXPECT_EQ(configured._apply_deterministic_fallback(context, 70100, Value("m-1")), context);

    const infra::StructuredSummary expected{.user_goal = std::string(MARKER) + "now fix it",
                                            .last_action = "on it",
                                            .active_task = "now fix it"};
    EXPECT_EQ(context->structured_summary, expected);
    ASSERT_EQ(context->messages.size(), 3 + c.tail);
    EXPECT_EQ(context->messages[0], head[0]);
    EXPECT_EQ(context->messages[1], head[1]);
    EXPECT_EQ(context->messages[2]->content, strategies::create_summary_message(expected, "c-7")->content);
    EXPECT_EQ(context->messages[2]->additional_kwargs, strategies::create_summary_message(expected, "c-7")->additional_kwargs);
    for (std::size_t i = 0; i < c.tail; ++i) EXPECT_EQ(context->messages[3 + i], tail[tail.size() - c.tail + i]);
    const std::int64_t new_tokens = sum_tokens(context->messages);
    // The saving is added to the existing 5, not written over it.
    EXPECT_EQ(context->tokens_saved, 5 + 70100 - new_tokens);
    EXPECT_EQ(context->last_summarized_message_id, "m-1");
    EXPECT_EQ(context->metadata["summarize_fallback_used"], true);
    EXPECT_TRUE(_get_skip_next_api_token_check());
    EXPECT_EQ(_get_failures(), 0);
    EXPECT_EQ(_get_fallback_calls(), 0);
    EXPECT_EQ(logs.messages(LOGGER),
              (Strings{std::string("[Summarize] deterministic fallback applied | goal: ") + MARKER_HEAD +
                       "... | saved: " + std::to_string(70100 - new_tokens) + " tokens"}));
  }
}

TEST_F(RecapTest, FallbackKeepsThePreCompactMessageNotifiesAndMaySaveLessThanNothing) {
  // 500 tokens of pre-compact text against a 10-token history make the new list larger than the
  // old.
  auto pre_compact = with_tokens(std::make_shared<chat::HumanMessage>("plan"), 500);
  strategies::set_pre_compact_provider([&](const ProcessorContext&) { return pre_compact; });
  auto detector = std::make_shared<infra::CacheBreakDetector>();
  infra::set_cache_break_detector(detector);
  auto task = human("small", 10);
  auto context = make_context({task});
  context->last_summarized_message_id = "kept";
  // A number is not a message id, so "kept" stays in place.
  processor._apply_deterministic_fallback(context, 10, Value(7));
  ASSERT_EQ(context->messages.size(), 3u);
  EXPECT_EQ(context->messages[0], task);  // the protected head
  EXPECT_EQ(context->messages[1], pre_compact);
  // 10 − (10 + 500 + 0) = −500, still recorded.
  EXPECT_EQ(context->tokens_saved, -500);
  EXPECT_EQ(context->last_summarized_message_id, "kept");
  EXPECT_EQ(detector->compaction_count(), 1);
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{std::string("[Summarize] deterministic fallback applied | goal: ") + MARKER_HEAD +
                     "... | saved: -500 tokens"}));
}

TEST_F(RecapTest, FallbackErrorsPropagateWithWhatWasDoneKept) {
  auto context = make_context({human("hi", 10)});
  // The tail is measured message by message; the new history as a whole
  // cannot be estimated.
  utils::set_token_estimator_for_testing([](const chat::Messages& messages) -> std::int64_t {
    // Single-message estimates still work, so the tail can be sized, but estimating the rebuilt
    // list throws.
    if (messages.size() > 1) throw std::runtime_error("estimator down");
    return sum_tokens(messages);
  });
  EXPECT_THROW(processor._apply_deterministic_fallback(context, 10, Value()), std::runtime_error);
  // The head plus summary were already written when the estimate failed; summary, saving and flag
  // come later and stay unset.
  EXPECT_EQ(context->messages.size(), 2u);  // the new history is in place
  EXPECT_FALSE(context->structured_summary.has_value());
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_FALSE(_get_skip_next_api_token_check());
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
