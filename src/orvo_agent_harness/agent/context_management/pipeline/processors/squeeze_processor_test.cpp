/*
 * Exercises SqueezeProcessor's decision, its compaction run and its helper readers through the
 * testing hooks that SetUp installs for the token estimator, the context budget, the compactor and
 * the smart fallback. The estimator adds up the token counts tagged on each message, so every test
 * sets its estimate directly through the message helpers. decide and run drive the processor's
 * coroutines on a paused event loop; decide also pins the wall time to NOW. Each test changes the
 * fixture's scripted fields, runs the processor and then compares the captured log lines,
 * metadata, task metrics and the calls recorded by the hooks. TearDown resets every hook so that
 * no test leaks into the next.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "orvo_agent_harness/agent/context_management/infra/context_budget.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/compactor.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/smart_fallback.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/task_metrics.hpp"
#include "orvo_agent_harness/utils/testing/tagged_tokens.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/testing/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

using orvo_agent_harness::utils::testing::sum_tokens;
using orvo_agent_harness::utils::testing::with_tokens;

using support::Value;
using Strings = std::vector<std::string>;

// Only lines from this logger are compared; lines from other loggers are never checked.
constexpr const char* LOGGER = "orvo_agent_harness.agent.context_management.pipeline.processors.squeeze_processor";
// SetUp creates task metrics for this id and make_context uses it by default, so the processor's
// streak and debt reads reach the fixture's `metrics`.
constexpr const char* CHAT = "chat-1";
// decide sets the wall time to this value, and the hot-cache cases express their activity times as
// offsets from it.
constexpr double NOW = 1700000000.0;

// Each helper tags its message with a token count that sum_tokens adds up, so {human(100),
// ai(100)} estimates 200. Human messages are also what the threshold call counts as turns.
chat::MessagePtr human(std::int64_t tokens = 0) { return with_tokens(std::make_shared<chat::HumanMessage>("u"), tokens); }
chat::MessagePtr ai(std::int64_t tokens = 0) { return with_tokens(std::make_shared<chat::AIMessage>("a"), tokens); }
// Content may be any Value (text, a block list or null), and _is_compressed reads it. The call id
// "call" and the name "read" are fixed.
chat::MessagePtr tool(Value content, std::int64_t tokens = 0) {
  return with_tokens(std::make_shared<chat::ToolMessage>(std::move(content), "call", "read"), tokens);
}


// Returns the dynamic threshold and min save that the fixture scripts, and records the arguments
// of each threshold call in pairs. The base budget is built with a 128000 window.
class ScriptedBudget : public infra::ContextBudget {
 public:
  ScriptedBudget(std::vector<std::int64_t> thresholds, std::int64_t min_save, std::optional<double> ratio,
                 std::vector<std::int64_t>* calls)
      : ContextBudget({}, 128000, 0), thresholds_(std::move(thresholds)), min_save_(min_save), calls_(calls) {
    // Feeds the "remaining" share that the processor logs next to a changed min save; when the
    // ratio is unset, FullRun shows it as 100.0%.
    remaining_ratio = ratio;
  }
  // Returns the list exactly as scripted, so a test can hand back a list of the wrong length to
  // reach the unpack errors. Only the first item moves the decisions shown below.
  std::vector<std::int64_t> calculate_dynamic_thresholds(std::int64_t turn_count,
                                                         std::int64_t estimated_remaining_turns) const override {
    // Turn count first, then the estimate of remaining turns; ThresholdDecisionTable expects the
    // pair (2, 10) for each decision.
    calls_->push_back(turn_count);
    calls_->push_back(estimated_remaining_turns);
    return thresholds_;
  }
  // When this differs from config.compress_min_save, the processor logs "Dynamic
  // compress_min_save" and passes it on as the options' dynamic_min_save.
  std::int64_t get_dynamic_compress_min_save() const override { return min_save_; }

 private:
  std::vector<std::int64_t> thresholds_;
  std::int64_t min_save_;
  // Points into the fixture's threshold_calls, which lives for the whole test and so outlasts
  // every budget built in it.
  std::vector<std::int64_t>* calls_;
};

// Holds the scripted results and the recordings that the hooks read and write; every test case
// changes these fields directly.
class SqueezeProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::set_token_estimator_for_testing(sum_tokens);
    // The factory runs on each decision and reads the fixture's fields at that moment, so a test
    // can change thresholds between decisions. Every config it receives is recorded.
    infra::set_context_budget_factory_for_testing([this](const chat::Messages&, const infra::ContextConfig& config) {
      budget_configs.push_back(config);
      return std::make_shared<ScriptedBudget>(thresholds, min_save, remaining_ratio, &threshold_calls);
    });
    // Captures `this` so that fake_compact reaches the fixture's current fields each time it is
    // called.
    strategies::set_compactor_for_testing([this](chat::Messages messages, strategies::CompressOptions options) {
      return fake_compact(this, std::move(messages), std::move(options));
    });
    strategies::set_smart_fallback_for_testing([this](chat::Messages messages, std::int64_t max_tokens) {
      return fake_fallback(this, std::move(messages), max_tokens);
    });
    // Tests set the streak and the debt flag on this object directly. The object persists across
    // the cases of one test, so tables reset it per case.
    metrics = tracking::create_task_metrics(CHAT);
    detector = std::make_shared<infra::CacheBreakDetector>();
    // The run counts a finished compaction on the installed detector; compaction_count tells
    // whether a run reached its final bookkeeping.
    infra::set_cache_break_detector(detector);
  }
  // The pre-compact provider is reset here as well, although only one test sets it.
  void TearDown() override {
    utils::set_token_estimator_for_testing({});
    infra::set_context_budget_factory_for_testing({});
    strategies::set_compactor_for_testing({});
    strategies::set_smart_fallback_for_testing({});
    strategies::set_pre_compact_provider({});
    infra::set_cache_break_detector(nullptr);
    tracking::clear_task_metrics(CHAT);
  }

  // Records the input and the options, signals compact_entered, and waits on compact_gate when one
  // is set; then it throws when compact_error is set, or else returns compact_result (the input
  // unchanged when that is unset) together with compact_saved.
  static runtime::Task<strategies::CompressResult> fake_compact(SqueezeProcessorTest* self, chat::Messages messages,
                                                                strategies::CompressOptions options) {
    self->compact_inputs.push_back(messages);
    self->compact_options.push_back(options);
    if (self->compact_entered) self->compact_entered->set();
    // Waiting here lets the cancellation test reach the processor while it is suspended inside the
    // compactor.
    if (self->compact_gate) co_await self->compact_gate->wait();
    if (self->compact_error) throw std::runtime_error("compactor down");
    co_return strategies::CompressResult{self->compact_result ? *self->compact_result : messages, self->compact_saved};
  }
  // Records max_tokens before anything else, so the test sees the limit even when the fallback
  // then throws.
  static runtime::Task<std::pair<chat::Messages, std::int64_t>> fake_fallback(SqueezeProcessorTest* self,
                                                                              chat::Messages messages,
                                                                              std::int64_t max_tokens) {
    self->fallback_max_tokens.push_back(max_tokens);
    if (self->fallback_error) throw std::runtime_error("fallback down");
    co_return std::pair<chat::Messages, std::int64_t>{self->fallback_result ? *self->fallback_result : messages,
                                                      self->fallback_saved};
  }

  // user_query "q" and user_id "user-1" are fixed. A chat id of nullopt or "" leaves the processor
  // without task metrics.
  ContextPtr make_context(chat::Messages messages, Value metadata = Value::object(),
                          std::optional<std::string> chat_id = CHAT) {
    auto context = std::make_shared<ProcessorContext>(ProcessorContext{.messages = std::move(messages), .user_query = "q"});
    context->metadata = std::move(metadata);
    context->chat_id = std::move(chat_id);
    context->user_id = "user-1";
    return context;
  }

  // Each call gets its own paused loop. The wall time is set first, because the hot-cache rule
  // reads it.
  bool decide(SqueezeProcessor& processor, ContextPtr context) {
    runtime::EventLoop loop(runtime::Clock::paused);
    runtime::set_wall_time(NOW);
    return loop.run_until_complete(processor.should_process(std::move(context)));
  }
  // Unlike decide, this sets no wall time.
  ContextPtr run(SqueezeProcessor& processor, ContextPtr context) {
    runtime::EventLoop loop(runtime::Clock::paused);
    return loop.run_until_complete(processor.process(std::move(context)));
  }

  // Scripted services.
  std::vector<std::int64_t> thresholds = {80000, 115200};
  // Equals the default config.compress_min_save, so no min-save line is logged unless a test
  // changes this value.
  std::int64_t min_save = 3000;
  std::optional<double> remaining_ratio = std::nullopt;
  std::vector<std::int64_t> threshold_calls;
  std::vector<infra::ContextConfig> budget_configs;
  // When unset, the compactor returns its input unchanged.
  std::optional<chat::Messages> compact_result;
  std::int64_t compact_saved = 0;
  bool compact_error = false;
  // These point to Events owned by a test body; while null, the compactor neither signals nor
  // waits.
  runtime::Event* compact_gate = nullptr;
  runtime::Event* compact_entered = nullptr;
  std::vector<chat::Messages> compact_inputs;
  std::vector<strategies::CompressOptions> compact_options;
  std::optional<chat::Messages> fallback_result;
  std::int64_t fallback_saved = 0;
  bool fallback_error = false;
  std::vector<std::int64_t> fallback_max_tokens;
  std::shared_ptr<tracking::TaskMetrics> metrics;
  std::shared_ptr<infra::CacheBreakDetector> detector;
  // Collects log messages; tables clear it before each case.
  support::LogCapture logs;
};

// The five numbers land in config; compress_threshold keeps the host's default, and the three
// callbacks stay empty.
TEST_F(SqueezeProcessorTest, DefaultConstructionKeepsHostDefaults) {
  SqueezeProcessor processor;
  EXPECT_EQ(processor.name(), "compress");
  EXPECT_EQ(processor.config.max_context_tokens, 128000);
  EXPECT_EQ(processor.config.tool_result_evict_threshold, 5000);
  EXPECT_EQ(processor.config.compress_min_save, 3000);
  EXPECT_EQ(processor.config.compress_batch_rounds, 5);
  EXPECT_EQ(processor.config.keep_recent_calls, 5);
  EXPECT_EQ(processor.config.compress_threshold, infra::DEFAULT_CONTEXT_CONFIG.compress_threshold);
  EXPECT_FALSE(processor._on_compress_offload);
  EXPECT_FALSE(processor._on_compress_eviction);
  EXPECT_FALSE(processor._on_context_snapshot);

  // The positional order is window, tool result evict threshold, min save, batch rounds, keep
  // recent calls.
  SqueezeProcessor custom(1000, 10, 20, 3, 4);
  EXPECT_EQ(custom.config.max_context_tokens, 1000);
  EXPECT_EQ(custom.config.tool_result_evict_threshold, 10);
  EXPECT_EQ(custom.config.compress_min_save, 20);
  EXPECT_EQ(custom.config.compress_batch_rounds, 3);
  EXPECT_EQ(custom.config.keep_recent_calls, 4);
}

// The decision triggers when the estimate is at or above the dynamic threshold. "80000 -> X" shows
// the default compress_threshold, and the ratio is the estimate over the window with one decimal:
// 1000 / 128000 = 0.78%, logged as 0.8%.
TEST_F(SqueezeProcessorTest, ThresholdDecisionTable) {
  struct Case {
    const char* what;
    std::int64_t tokens;
    std::int64_t dynamic;
    bool eco;
    bool expected;
    Strings lines;
  };
  // In the eco case 101 * 0.8 = 80.8 becomes 80, so an estimate of 80 triggers, and 80 / 128000 =
  // 0.06% is logged as 0.1%.
  const std::vector<Case> cases = {
      {"estimate equal to the threshold triggers", 1000, 1000, false, true,
       {"Dynamic threshold: 80000 -> 1000 (turns=2, tokens=1000)",
        "[Compress] triggered: tokens=1000, threshold=1000, max_window=128000, ratio=0.8%"}},
      {"one token below does not, and logs nothing more", 999, 1000, false, false,
       {"Dynamic threshold: 80000 -> 1000 (turns=2, tokens=999)"}},
      {"eco truncates 101 * 0.8 to 80", 80, 101, true, true,
       {"Dynamic threshold: 80000 -> 80 [Eco] (turns=2, tokens=80)",
        "[Compress] triggered: tokens=80, threshold=80, max_window=128000, ratio=0.1%"}},
      {"a threshold equal to compress_threshold logs no line", 79999, 80000, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    // The second item is 5 only to make a list of two items; it does not change the outcome.
    thresholds = {c.dynamic, 5};
    SqueezeProcessor processor;
    Value metadata = Value::object();
    if (c.eco) metadata["eco_mode"] = true;
    // The two human messages give turns=2; the other messages carry no tokens, so the estimate is
    // the first message's count.
    auto context = make_context({human(c.tokens), ai(), human(), tool("r")}, metadata);
    EXPECT_EQ(decide(processor, context), c.expected);
    EXPECT_EQ(logs.messages(LOGGER), c.lines);
  }
  // Turns counted are the "human" messages; 10 remaining turns are assumed;
  // the processor's own configuration is handed to the budget.
  EXPECT_EQ(threshold_calls, (std::vector<std::int64_t>{2, 10, 2, 10, 2, 10, 2, 10}));
  // The budget receives the processor's own config, which equals that of a default-built
  // processor.
  EXPECT_EQ(budget_configs.back(), SqueezeProcessor().config);
}

// Eco mode follows truthiness: a non-empty text, true or a non-zero number sets it; 0, "", false
// and null do not, and an absent key reads as false.
TEST_F(SqueezeProcessorTest, EcoModeTruthTable) {
  const std::vector<std::pair<Value, bool>> cases = {
      {"yes", true}, {true, true}, {2, true}, {0, false}, {"", false}, {false, false}, {nullptr, false}};
  SqueezeProcessor processor;
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(processor._is_eco_mode(*make_context({}, {{"eco_mode", value}})), expected);
  }
  EXPECT_FALSE(processor._is_eco_mode(*make_context({})));
}

// Both 0 and nullopt are stored in config as given, yet every rule uses 128000: 64000 / 128000
// gives the logged 50.0%.
TEST_F(SqueezeProcessorTest, UnsetWindowFallsBackTo128000) {
  for (const std::optional<std::int64_t>& window : {std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
    SCOPED_TRACE(window ? "window 0" : "window none");
    logs.clear();
    metrics->compression_ineffective_streak = 0;
    SqueezeProcessor processor(window);
    EXPECT_EQ(processor.config.max_context_tokens, window);
    thresholds = {1000, 0};
    EXPECT_TRUE(decide(processor, make_context({human(64000)})));
    EXPECT_EQ(logs.messages(LOGGER).back(),
              "[Compress] triggered: tokens=64000, threshold=1000, max_window=128000, ratio=50.0%");
    // The safety net of the unset window: 0.9 * 128000 = 115200.
    metrics->compression_ineffective_streak = 2;
    // With the streak at the limit, 115199 lies below the safety net of 115200 and is skipped,
    // while 115200 overrides the skip.
    EXPECT_FALSE(decide(processor, make_context({human(115199)})));
    EXPECT_TRUE(decide(processor, make_context({human(115200)})));
    // The hot-cache limit of the unset window is the same 115200.
    runtime::EventLoop loop(runtime::Clock::paused);
    // The helper is called directly here, so the wall time is pinned without decide.
    runtime::set_wall_time(NOW);
    // The activity was 1 s ago and so counts as hot; whether the helper defers then depends only
    // on the 90% limit.
    auto context = make_context({}, {{"last_activity_time", NOW - 1}});
    EXPECT_TRUE(processor._should_bypass_for_hot_cache(*context, 115199));
    EXPECT_FALSE(processor._should_bypass_for_hot_cache(*context, 115200));
  }
}

// With a window of 1000 the safety net lies at 0.9 * 1000 = 900 tokens.
TEST_F(SqueezeProcessorTest, AntiThrashingSkipsBelowSafetyNetAndIsOverriddenAtIt) {
  SqueezeProcessor processor(1000);
  thresholds = {100, 0};

  // A streak of 2 equals ANTI_THRASHING_STREAK_LIMIT, which is the first value that skips.
  metrics->compression_ineffective_streak = 2;
  // The activity is fresh, yet no debt mark appears: the anti-thrashing skip returns before the
  // hot-cache rule is reached.
  auto skipped = make_context({human(899)}, {{"last_activity_time", NOW}});
  EXPECT_FALSE(decide(processor, skipped));
  EXPECT_EQ(logs.messages(LOGGER), (Strings{"Dynamic threshold: 80000 -> 100 (turns=1, tokens=899)",
                                            "[Compress] Anti-thrashing: skipping (streak=2, tokens=899 < 90% hard limit)"}));
  EXPECT_FALSE(skipped->metadata.contains("compaction_debt_pending"));
  EXPECT_FALSE(metrics->compaction_debt_pending);

  // Exactly at the safety-net share: overridden; the hot-cache rule cannot
  // defer at its own 0.9 limit, although the activity is fresh.
  logs.clear();
  // 900 reaches the safety net, so the override logs and the decision triggers; the hot cache
  // cannot defer at or above 90% either.
  auto overridden = make_context({human(900)}, {{"last_activity_time", NOW}});
  EXPECT_TRUE(decide(processor, overridden));
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"Dynamic threshold: 80000 -> 100 (turns=1, tokens=900)",
                     "[Compress] Anti-thrashing overridden by 90% safety net (streak=2, tokens=900)",
                     "[Compress] triggered: tokens=900, threshold=100, max_window=1000, ratio=90.0%"}));

  // One below the limit: anti-thrashing does not apply.
  logs.clear();
  // A streak of 1 is below the limit, so no anti-thrashing line is logged and the threshold alone
  // decides.
  metrics->compression_ineffective_streak = 1;
  EXPECT_TRUE(decide(processor, make_context({human(500)})));
  EXPECT_EQ(logs.messages(LOGGER).back(),
            "[Compress] triggered: tokens=500, threshold=100, max_window=1000, ratio=50.0%");

  // Without a chat id the streak is 0.
  metrics->compression_ineffective_streak = 5;
  // Without a chat id, or with an empty one, the metrics holding a streak of 5 are not consulted
  // and the streak reads as 0.
  EXPECT_TRUE(decide(processor, make_context({human(500)}, Value::object(), std::nullopt)));
  EXPECT_TRUE(decide(processor, make_context({human(500)}, Value::object(), "")));
}

// The estimate of 1000 lies far below 90% of the default window, so only the activity time decides
// whether the hot-cache rule defers.
TEST_F(SqueezeProcessorTest, HotCacheDeferralTable) {
  struct Case {
    const char* what;
    Value last_activity;
    bool defers;
  };
  // A text is not read as a time even when it holds digits; exactly 300 s is cold because the rule
  // needs the age to be strictly below the window.
  const std::vector<Case> cases = {
      {"text is no time", "1700000000", false},
      {"a boolean is no time", true, false},
      {"299.9 s ago is hot", NOW - 299.9, true},
      {"exactly 300 s ago is cold", NOW - 300, false},
      {"an integer time is read", static_cast<std::int64_t>(NOW) - 10, true},
      {"a future time counts as hot", NOW + 50, true},
  };
  SqueezeProcessor processor;
  thresholds = {100, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    // The metrics object persists across cases, so the debt flag is cleared before each one.
    metrics->compaction_debt_pending = false;
    auto context = make_context({human(1000)}, {{"last_activity_time", c.last_activity}});
    // decide returns false exactly when the hot-cache rule defers.
    EXPECT_EQ(decide(processor, context), !c.defers);
    EXPECT_EQ(context->metadata.contains("compaction_debt_pending"), c.defers);
    EXPECT_EQ(metrics->compaction_debt_pending, c.defers);
    if (c.defers) {
      EXPECT_EQ(logs.messages(LOGGER).back(), "[Compress] Hot cache bypass (tokens=1000), marking compaction_debt_pending");
      EXPECT_EQ(context->metadata["compaction_debt_pending"], true);
    }
  }
  // No chat id: only the metadata mark.
  metrics->compaction_debt_pending = false;
  // Without a chat id the debt mark lands in the metadata only; the metrics for CHAT stay
  // unmarked.
  auto context = make_context({human(1000)}, {{"last_activity_time", NOW}}, std::nullopt);
  EXPECT_FALSE(decide(processor, context));
  EXPECT_EQ(context->metadata["compaction_debt_pending"], true);
  EXPECT_FALSE(metrics->compaction_debt_pending);
}

// The metadata mark is written before the second metrics lookup, so it survives when that lookup
// throws, while the metrics flag stays false.
TEST_F(SqueezeProcessorTest, FailedMetricsLookupOfADeferralKeepsTheMetadataMark) {
  int lookups = 0;
  tracking::set_task_metrics_lookup_for_testing([this, &lookups](const std::string&) {
    // The first lookup serves the streak read; the second, for the debt mark, throws.
    if (++lookups == 2) throw std::runtime_error("metrics store down");
    return metrics;
  });
  SqueezeProcessor processor;
  thresholds = {100, 0};
  auto context = make_context({human(1000)}, {{"last_activity_time", NOW}});
  try {
    decide(processor, context);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "metrics store down");
  }
  tracking::set_task_metrics_lookup_for_testing({});
  EXPECT_EQ(lookups, 2);  // once for the streak, once for the debt mark
  EXPECT_EQ(context->metadata["compaction_debt_pending"], true);
  EXPECT_FALSE(metrics->compaction_debt_pending);
}

// The unpack errors propagate from decide; no other exception type is expected here.
TEST_F(SqueezeProcessorTest, ThresholdResultMustHoldTwoItems) {
  SqueezeProcessor processor;
  for (const auto& [items, text] : std::vector<std::pair<std::vector<std::int64_t>, std::string>>{
           {{1, 2, 3}, "too many values to unpack (expected 2)"},
           {{1}, "not enough values to unpack (expected 2, got 1)"}}) {
    thresholds = items;
    try {
      decide(processor, make_context({human(5)}));
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

// Either a resumed context or an active HITL session makes process return the same context
// untouched. The flags are logged as True, False or None, and an absent HITL key shows as None.
TEST_F(SqueezeProcessorTest, ProcessSkipsForCachePreservation) {
  SqueezeProcessor processor;
  auto resumed = make_context({human(10), tool("r", 10)});
  resumed->is_resume = true;
  auto hitl = make_context({human(10), tool("r", 10)});
  hitl->merged_context["hitl_session_active"] = true;
  const chat::Messages before = resumed->messages;

  EXPECT_EQ(run(processor, resumed), resumed);
  EXPECT_EQ(run(processor, hitl), hitl);
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"[Compress] Skipped for Prompt Cache preservation (is_resume=True, hitl_session_active=None)",
                     "[Compress] Skipped for Prompt Cache preservation (is_resume=False, hitl_session_active=True)"}));
  EXPECT_EQ(resumed->messages, before);
  // The skip happens before the compactor and before any bookkeeping: no metadata is written and
  // no compaction is counted.
  EXPECT_TRUE(compact_inputs.empty());
  EXPECT_EQ(resumed->metadata, Value::object());
  EXPECT_EQ(detector->compaction_count(), 0);
}

// Records the messages handed to the snapshot callback and checks that the chat and user ids reach
// it unchanged; it then either throws or yields `path`.
runtime::Task<std::optional<std::string>> snapshot_to(std::optional<std::string> path, bool fail,
                                                      std::vector<chat::Messages>* seen, chat::Messages messages,
                                                      std::optional<std::string> chat_id,
                                                      std::optional<std::string> user_id) {
  seen->push_back(messages);
  EXPECT_EQ(chat_id, CHAT);
  EXPECT_EQ(user_id, "user-1");
  if (fail) throw std::runtime_error("disk full");
  co_return path;
}

// The estimate before the run is 100 + 100 + 600 + 100 + 100 = 1000. The compactor shrinks the
// 600-token result to 100, which gives 500, so 500 / 1000 = 50% is effective and the streak
// resets. 500 lies below 95% of the window, so no fallback runs.
TEST_F(SqueezeProcessorTest, FullRunHandsIntentOnAndKeepsBookkeeping) {
  std::vector<chat::Messages> snapshots;
  std::vector<std::string> offloaded;
  infra::ContextCompressOffloadCallback offload = [&offloaded](std::string id, std::string) { offloaded.push_back(id); };
  SqueezeProcessor processor(1000, 5000, 3000, 5, 5, offload, {},
                             [&snapshots](chat::Messages m, std::optional<std::string> c, std::optional<std::string> u) {
                               return snapshot_to("/tmp/snap.json", false, &snapshots, std::move(m), std::move(c),
                                                  std::move(u));
                             });
  // 1500 differs from the configured 3000, so it is logged and handed on as dynamic_min_save.
  min_save = 1500;
  // Failed ids {"c1", 3, "", "c1"} collapse to {"c1"}; " core" stays a module of its own because
  // items are not trimmed; only the hint is stripped.
  auto context = make_context({human(100), ai(100), tool("big output", 600), ai(100), tool("fresh", 100)},
                              {{"compression_intent",
                                {{"failed_tool_call_ids", {"c1", 3, "", "c1"}},
                                 {"focus_files", {"a.py"}},
                                 {"focus_modules", {"core", " core"}},
                                 {"user_goal_hint", "  fix the build \n"}}},
                               {"compression_count", 4}});
  // tokens_saved grows by the compactor's count: 7 + 500 = 507.
  context->tokens_saved = 7;
  const chat::Messages original = context->messages;
  // Index 4, "fresh", stays intact and becomes the boundary, even though index 2 is now compacted.
  compact_result = chat::Messages{original[0], original[1], tool("COMPACTED: read (c1)", 100), original[3], original[4]};
  compact_saved = 500;

  EXPECT_EQ(run(processor, context), context);

  ASSERT_EQ(compact_options.size(), 1u);
  const strategies::CompressOptions& options = compact_options[0];
  EXPECT_EQ(compact_inputs[0], original);
  EXPECT_EQ(options.dynamic_min_save, 1500);
  EXPECT_EQ(options.config, processor.config);
  EXPECT_TRUE(static_cast<bool>(options.on_compress_offload));
  EXPECT_FALSE(static_cast<bool>(options.on_compress_eviction));
  EXPECT_EQ(options.chat_id, CHAT);
  EXPECT_EQ(options.user_id, "user-1");
  EXPECT_EQ(options.failed_tool_call_ids, (std::set<std::string>{"c1"}));
  EXPECT_EQ(options.focus_files, (std::set<std::string>{"a.py"}));
  EXPECT_EQ(options.focus_modules, (std::set<std::string>{"core", " core"}));
  EXPECT_EQ(options.user_goal_hint, "fix the build");
  // The offload callback only travels in the options; since the compactor here does not call it,
  // nothing is recorded.
  EXPECT_TRUE(offloaded.empty());  // the processor never calls it itself

  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0], original);
  EXPECT_EQ(context->messages, *compact_result);
  EXPECT_EQ(context->tokens_saved, 507);
  EXPECT_EQ(context->metadata["context_snapshot_path"], "/tmp/snap.json");
  EXPECT_EQ(context->metadata["last_compress_boundary_index"], 4);
  EXPECT_EQ(context->metadata["compression_count"], 5);
  EXPECT_EQ(context->metadata["compression_ineffective_streak"], 0);
  EXPECT_EQ(metrics->compression_ineffective_streak, 0);
  EXPECT_EQ(detector->compaction_count(), 1);
  EXPECT_TRUE(fallback_max_tokens.empty());
  // The min-save line comes before the snapshot line, so the budget is consulted before the
  // snapshot is taken.
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"Dynamic compress_min_save: 3000 -> 1500 (remaining 100.0%)",
                     "[ContextSnapshot] saved to /tmp/snap.json",
                     "[Compress] done | saved: 500 tokens (1000 -> 500, 50.0%) | boundary: #4 | count: 5"}));
}

// Whether the snapshot callback throws or yields "", the stored "/old" path stays and the
// compactor still runs. Only the throwing case logs a warning.
TEST_F(SqueezeProcessorTest, SnapshotFailureOrEmptyPathNeverStopsTheCompaction) {
  std::vector<chat::Messages> snapshots;
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "raises" : "empty path");
    logs.clear();
    compact_options.clear();
    SqueezeProcessor processor(1000, 5000, 3000, 5, 5, {}, {},
                               [&snapshots, fail](chat::Messages m, std::optional<std::string> c,
                                                  std::optional<std::string> u) {
                                 return snapshot_to("", fail, &snapshots, std::move(m), std::move(c), std::move(u));
                               });
    // Even with a remaining ratio of 0.25, no min-save line appears, because the min save equals
    // the configured 3000.
    remaining_ratio = 0.25;
    min_save = 3000;
    auto context = make_context({human(100)}, {{"context_snapshot_path", "/old"}});
    run(processor, context);
    EXPECT_EQ(compact_options.size(), 1u);
    EXPECT_EQ(context->metadata["context_snapshot_path"], "/old");
    Strings expected;
    if (fail) expected.push_back("Context snapshot failed (non-blocking): disk full");
    // Without any tool message the boundary is -1, which is logged as "#N/A"; an absent count is
    // raised to 1.
    expected.push_back("[Compress] done | saved: 0 tokens (100 -> 100, 0.0%) | boundary: #N/A | count: 1");
    EXPECT_EQ(logs.messages(LOGGER), expected);
  }
}

// Eco keeps max(configured - 2, 2): 3 and 2 and 1 give 2, while 6 gives 4. Only the copy of the
// config handed to the compactor changes; the processor's own config keeps its value.
TEST_F(SqueezeProcessorTest, EcoModeKeepsFewerRecentCallsButAtLeastTwo) {
  for (const auto& [configured, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 2}, {2, 2}, {1, 2}, {6, 4}}) {
    SCOPED_TRACE(configured);
    logs.clear();
    compact_options.clear();
    SqueezeProcessor processor(128000, 5000, 3000, 5, configured);
    // 1 is truthy, so eco mode is on.
    auto context = make_context({human(10)}, {{"eco_mode", 1}});
    run(processor, context);
    ASSERT_EQ(compact_options.size(), 1u);
    EXPECT_EQ(compact_options[0].config.keep_recent_calls, expected);
    EXPECT_EQ(processor.config.keep_recent_calls, configured);
    EXPECT_EQ(logs.messages(LOGGER)[0],
              "[Eco] keep_recent_calls: " + std::to_string(configured) + " -> " + std::to_string(expected));
  }
}

// The fallback runs once the compacted estimate reaches 95% of the window (95 of 100, or 121600 of
// 128000) and receives 90% of the window as max_tokens (90, or 115200).
TEST_F(SqueezeProcessorTest, SmartFallbackRunsFromNinetyFivePercentOfTheWindow) {
  struct Case {
    std::optional<std::int64_t> window;
    std::int64_t after;
    std::optional<std::int64_t> max_tokens;
  };
  int estimates = 0;
  utils::set_token_estimator_for_testing([&estimates](const chat::Messages& messages) {
    ++estimates;
    return sum_tokens(messages);
  });
  // Each window is paired with an estimate exactly at 95% and with one just below it.
  for (const Case& c : std::vector<Case>{{100, 95, 90},
                                         {100, 94, std::nullopt},
                                         {0, 121600, 115200},
                                         {0, 121599, std::nullopt},
                                         {std::nullopt, 121600, 115200},
                                         {std::nullopt, 121599, std::nullopt}}) {
    SCOPED_TRACE(c.after);
    logs.clear();
    fallback_max_tokens.clear();
    estimates = 0;
    SqueezeProcessor processor(c.window);
    // The run starts 10 above c.after; the compactor saves 10 and the fallback saves 20 more, so
    // tokens_saved reaches 30 when the fallback runs and 10 when it does not.
    auto context = make_context({human(c.after + 10)});
    compact_result = chat::Messages{human(c.after)};
    compact_saved = 10;
    fallback_result = chat::Messages{human(c.after - 20)};
    fallback_saved = 20;
    run(processor, context);
    // Before the compactor, after it, and after the fallback step, whether
    // or not the fallback ran.
    EXPECT_EQ(estimates, 3);
    if (c.max_tokens) {
      EXPECT_EQ(fallback_max_tokens, std::vector<std::int64_t>{*c.max_tokens});
      EXPECT_EQ(context->messages, *fallback_result);
      EXPECT_EQ(context->tokens_saved, 30);
      EXPECT_EQ(logs.messages(LOGGER)[0],
                "Still at " + std::to_string(c.after) + " tokens after compression, applying smart fallback");
    } else {
      EXPECT_TRUE(fallback_max_tokens.empty());
      EXPECT_EQ(context->messages, *compact_result);
      EXPECT_EQ(context->tokens_saved, 10);
    }
  }
}

// A run counts as effective when saved / start >= 0.1: 10 / 100 resets the streak to 0, while 99 /
// 1000 = 0.099 raises it by one. A start of 0 is ineffective whatever was saved. The streak is
// written both to the metrics and to the metadata.
TEST_F(SqueezeProcessorTest, IneffectiveStreakFollowsTheSavingShare) {
  struct Case {
    const char* what;
    std::int64_t original;
    std::int64_t saved;
    std::int64_t streak_before;
    std::int64_t streak_after;
  };
  const std::vector<Case> cases = {
      {"exactly 10% is effective", 100, 10, 3, 0},
      {"just below is not", 1000, 99, 1, 2},
      {"a compactor that saves nothing", 100, 0, 0, 1},
      {"a starting estimate of 0 is always ineffective", 0, 0, 4, 5},
  };
  SqueezeProcessor processor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics->compression_ineffective_streak = c.streak_before;
    compact_saved = c.saved;
    // With no scripted list the compactor returns its input, so only compact_saved changes between
    // the cases.
    compact_result = std::nullopt;
    auto context = make_context({human(c.original)});
    run(processor, context);
    EXPECT_EQ(metrics->compression_ineffective_streak, c.streak_after);
    EXPECT_EQ(context->metadata["compression_ineffective_streak"], c.streak_after);
    EXPECT_EQ(context->metadata["compression_count"], 1);
    EXPECT_EQ(context->tokens_saved, c.saved);
  }
}

// No detector is installed and no chat id is set, yet the run completes. The provider's message
// goes in after the system and task messages, and the streak stays untouched in both the metrics
// and the metadata.
TEST_F(SqueezeProcessorTest, NoChatIdNoDetectorStillFinishTheRun) {
  infra::set_cache_break_detector(nullptr);
  auto pre_compact = std::make_shared<chat::HumanMessage>("plan");
  strategies::set_pre_compact_provider([pre_compact](const ProcessorContext&) { return pre_compact; });
  SqueezeProcessor processor;
  auto system = std::make_shared<chat::SystemMessage>("sys");
  auto task = human(10);
  auto context = make_context({system, task, tool("r", 5)}, Value::object(), std::nullopt);
  metrics->compression_ineffective_streak = 1;
  run(processor, context);
  EXPECT_FALSE(context->metadata.contains("compression_ineffective_streak"));
  EXPECT_EQ(metrics->compression_ineffective_streak, 1);
  // The boundary refers to the list before the pre-compact message went in.
  EXPECT_EQ(context->metadata["last_compress_boundary_index"], 2);
  ASSERT_EQ(context->messages.size(), 4u);
  EXPECT_EQ(context->messages[0], system);
  EXPECT_EQ(context->messages[1], task);
  EXPECT_EQ(context->messages[2], pre_compact);
  // Because the fixture's detector was uninstalled at the start of the test, its count stays 0.
  EXPECT_EQ(detector->compaction_count(), 0);
}

// The compactor's error propagates before any step has changed the context, so messages, savings,
// the count and the streak all keep their values.
TEST_F(SqueezeProcessorTest, FailedCompactorLeavesTheContextUntouched) {
  SqueezeProcessor processor;
  compact_error = true;
  auto context = make_context({human(10), tool("r", 5)}, {{"compression_count", 2}});
  const chat::Messages before = context->messages;
  EXPECT_THROW(run(processor, context), std::runtime_error);
  EXPECT_EQ(context->messages, before);
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_EQ(context->metadata, (Value{{"compression_count", 2}}));
  EXPECT_EQ(metrics->compression_ineffective_streak, 0);
}

// The estimate starts at 125 and drops to 96 after the compactor, which is at or above 95, so the
// fallback runs with max_tokens 90 and throws. The compactor's list is already in place, but
// tokens_saved (4, not 33), the metadata, the streak and the detector stay unchanged.
TEST_F(SqueezeProcessorTest, FailedSmartFallbackKeepsTheCompactorListWithoutBookkeeping) {
  SqueezeProcessor processor(100);
  auto context = make_context({human(120), tool("r", 5)}, {{"compression_count", 2}});
  context->tokens_saved = 4;
  compact_result = chat::Messages{human(96)};
  compact_saved = 29;
  fallback_error = true;
  metrics->compression_ineffective_streak = 1;
  EXPECT_THROW(run(processor, context), std::runtime_error);
  EXPECT_EQ(fallback_max_tokens, std::vector<std::int64_t>{90});
  EXPECT_EQ(context->messages, *compact_result);
  EXPECT_EQ(context->tokens_saved, 4);
  EXPECT_EQ(context->metadata, (Value{{"compression_count", 2}}));
  EXPECT_EQ(metrics->compression_ineffective_streak, 1);
  EXPECT_EQ(detector->compaction_count(), 0);
}

// Signals that the snapshot has started and then waits on a gate that is never set, so the
// cancellation arrives inside the snapshot callback.
runtime::Task<std::optional<std::string>> snapshot_until(runtime::Event* entered, runtime::Event* gate) {
  entered->set();
  co_await gate->wait();
  co_return "/never";
}

// Waits until the processor has reached the blocking point, then cancels it; the tests expect true
// from cancel_and_await.
runtime::Task<bool> cancel_while(SqueezeProcessor* processor, ContextPtr context, runtime::Event* entered) {
  auto handle = runtime::spawn(processor->process(std::move(context)));
  co_await entered->wait();
  co_return co_await runtime::testing::cancel_and_await(handle);
}

// Cancellation inside the snapshot is not handled like the snapshot's ordinary errors: nothing is
// logged, the compactor never runs and the metadata stays as it was.
TEST_F(SqueezeProcessorTest, CancellationDuringTheSnapshotIsNotSwallowed) {
  runtime::Event entered;
  runtime::Event gate;
  SqueezeProcessor processor(128000, 5000, 3000, 5, 5, {}, {},
                             [&entered, &gate](chat::Messages, std::optional<std::string>,
                                               std::optional<std::string>) { return snapshot_until(&entered, &gate); });
  auto context = make_context({human(10), tool("r", 5)}, {{"context_snapshot_path", "/old"}});
  const chat::Messages before = context->messages;
  runtime::EventLoop loop(runtime::Clock::paused);
  EXPECT_TRUE(loop.run_until_complete(cancel_while(&processor, context, &entered)));
  EXPECT_TRUE(compact_inputs.empty());
  EXPECT_EQ(context->messages, before);
  EXPECT_EQ(context->metadata, (Value{{"context_snapshot_path", "/old"}}));
  EXPECT_TRUE(logs.messages(LOGGER).empty());
}

// Cancellation inside the compactor leaves the messages, savings, metadata and compaction count
// unchanged.
TEST_F(SqueezeProcessorTest, CancellationDuringTheCompactorLeavesTheContextUntouched) {
  SqueezeProcessor processor;
  runtime::Event gate;
  runtime::Event entered;
  compact_gate = &gate;
  compact_entered = &entered;
  auto context = make_context({human(10), tool("r", 5)});
  const chat::Messages before = context->messages;
  runtime::EventLoop loop(runtime::Clock::paused);
  EXPECT_TRUE(loop.run_until_complete(cancel_while(&processor, context, &entered)));
  EXPECT_EQ(context->messages, before);
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_EQ(context->metadata, Value::object());
  EXPECT_EQ(detector->compaction_count(), 0);
}

// The count grows as `+ 1` does: 4 gives 5, 2.0 gives 3.0 and stays a real number yet is logged as
// "3", and true gives 2.
TEST_F(SqueezeProcessorTest, CompressionCountGrowsByOneAsTheHostAddsIt) {
  SqueezeProcessor processor;
  struct Case {
    const char* what;
    Value stored;
    Value expected;
    const char* logged_count;
  };
  const std::vector<Case> cases = {
      {"an integer", 4, 5, "5"},
      {"a real number stays real", 2.0, 3.0, "3"},
      {"a flag counts as 0 or 1", true, 2, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    auto context = make_context({human(10)}, {{"compression_count", c.stored}});
    run(processor, context);
    EXPECT_EQ(context->metadata["compression_count"], c.expected);
    EXPECT_EQ(context->metadata["compression_count"].is_number_float(), c.expected.is_number_float());
    EXPECT_EQ(logs.messages(LOGGER).back(),
              std::string("[Compress] done | saved: 0 tokens (10 -> 10, 0.0%) | boundary: #N/A | count: ") +
                  c.logged_count);
  }
}

// Each non-numeric count raises support::TypeError before the snapshot, the compactor, any log
// line or any change to the context.
TEST_F(SqueezeProcessorTest, CompressionCountThatIsNoNumberStopsTheRunBeforeAnyChange) {
  std::vector<chat::Messages> snapshots;
  SqueezeProcessor processor(128000, 5000, 3000, 5, 5, {}, {},
                             [&snapshots](chat::Messages m, std::optional<std::string> c, std::optional<std::string> u) {
                               return snapshot_to("/tmp/snap.json", false, &snapshots, std::move(m), std::move(c),
                                                  std::move(u));
                             });
  struct Case {
    const char* what;
    Value stored;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a text", "three", "can only concatenate str (not \"int\") to str"},
      {"None", nullptr, "unsupported operand type(s) for +: 'NoneType' and 'int'"},
      {"a list", Value::array({1}), "can only concatenate list (not \"int\") to list"},
      {"a mapping", Value::object(), "unsupported operand type(s) for +: 'dict' and 'int'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    auto context = make_context({human(10), tool("r", 5)}, {{"compression_count", c.stored}});
    const chat::Messages before = context->messages;
    try {
      run(processor, context);
      ADD_FAILURE() << "no error";
    } catch (const support::TypeError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
    EXPECT_EQ(context->messages, before);
    EXPECT_EQ(context->tokens_saved, 0);
    EXPECT_EQ(context->metadata, (Value{{"compression_count", c.stored}}));
    EXPECT_TRUE(logs.messages(LOGGER).empty());
  }
  EXPECT_TRUE(snapshots.empty());
  EXPECT_TRUE(compact_inputs.empty());
  EXPECT_EQ(detector->compaction_count(), 0);
}

// The boundary is the newest tool message whose content does not start with "COMPACTED:".
// Compacted results after it do not move it, and -1 means that no intact tool result exists.
TEST_F(SqueezeProcessorTest, BoundaryIsTheNewestIntactToolResult) {
  SqueezeProcessor processor;
  // A block list is read by its printed form, which does not begin with the prefix, so it counts
  // as intact.
  const Value blocks = Value::array({{{"type", "text"}, {"text", "COMPACTED: x"}}});
  struct Case {
    const char* what;
    chat::Messages messages;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"no tool message", {human(), ai()}, -1},
      {"every tool result compacted", {tool("COMPACTED: read (a)"), ai(), tool("COMPACTED: grep (b)")}, -1},
      {"intact at 7 beats older compacted",
       {human(), tool("COMPACTED: a (1)"), ai(), tool("intact"), ai(), tool("COMPACTED: b (2)"), ai(), tool("new")},
       7},
      {"newest compacted, older intact", {tool("old"), ai(), tool("COMPACTED: c (3)")}, 0},
      {"a block list counts as intact", {tool("COMPACTED: a (1)"), tool(blocks)}, 1},
      {"the prefix is case and blank sensitive", {tool(" COMPACTED: a"), tool("compacted: b")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(processor._find_compress_boundary(c.messages), c.expected);
  }
  // The bare prefix already counts as compacted; null content never does.
  EXPECT_TRUE(processor._is_compressed(tool("COMPACTED:")));
  EXPECT_FALSE(processor._is_compressed(tool(nullptr)));
}

// A non-object intent yields empty sets and an empty hint. List items that are not texts or are
// empty are dropped, and duplicates collapse. "  " survives because items are not trimmed. A
// single text in place of a list gives the empty set, and a hint that is whitespace only, or not a
// text, gives "".
TEST_F(SqueezeProcessorTest, CompressionIntentReadersTable) {
  struct Case {
    const char* what;
    Value metadata;
    std::set<std::string> failed, files, modules;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"no intent", Value::object(), {}, {}, {}, ""},
      {"intent as text", {{"compression_intent", "focus"}}, {}, {}, {}, ""},
      {"intent as list", {{"compression_intent", {"a", "b"}}}, {}, {}, {}, ""},
      {"items filtered and collapsed",
       {{"compression_intent",
         {{"failed_tool_call_ids", {"id", 7, "", "id"}},
          {"focus_modules", {"core", "", 7, "core", nullptr}},
          {"focus_files", {"  ", {"nested"}}}}}},
       {"id"},
       {"  "},
       {"core"},
       ""},
      {"single text instead of a list",
       {{"compression_intent", {{"focus_files", "a.py"}, {"user_goal_hint", "   "}}}}, {}, {}, {}, ""},
      {"hint stripped", {{"compression_intent", {{"user_goal_hint", " \n ship it\t\n"}}}}, {}, {}, {}, "ship it"},
      {"hint as number or list", {{"compression_intent", {{"user_goal_hint", 3}}}}, {}, {}, {}, ""},
      {"hint as list", {{"compression_intent", {{"user_goal_hint", {"x"}}}}}, {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto context = make_context({}, c.metadata);
    EXPECT_EQ(_extract_failed_tool_call_ids(*context), c.failed);
    EXPECT_EQ(_extract_focus_files(*context), c.files);
    EXPECT_EQ(_extract_focus_modules(*context), c.modules);
    EXPECT_EQ(_extract_user_goal_hint(*context), c.hint);
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
