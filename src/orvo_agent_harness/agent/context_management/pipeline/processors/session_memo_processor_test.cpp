/*
 * Checks the session memo processor's helpers through case tables, and the processor itself
 * through coroutines run on an event loop. Every test runs with the sum_tokens estimator
 * installed, so a message built by the helpers below counts exactly the tokens it is tagged with
 * and an untagged message counts 0; every expected keep index and saving is then a plain sum.
 * Processor tests give the processor a SessionNotesManager with prepared notes. begin_update
 * leaves an update under way, so process waits until finish_update or a cancellation. Captured log
 * lines of one logger are compared word for word.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/session_memo_processor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/testing/tagged_tokens.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/testing/cancel.hpp"
#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

using orvo_agent_harness::utils::testing::sum_tokens;
using orvo_agent_harness::utils::testing::with_tokens;

using support::Value;
using Strings = std::vector<std::string>;

// Must equal the processor's logger name, since logs.messages(LOGGER) returns only the lines
// captured under this name.
constexpr const char* LOGGER =
    "orvo_agent_harness.agent.context_management.pipeline.processors.session_memo_processor";

// A user message carrying `tokens` for the test estimator. Its default content "u" is non-empty,
// so it counts as a text message in the keep window.
chat::MessagePtr human(std::int64_t tokens = 0, Value content = "u") {
  return with_tokens(std::make_shared<chat::HumanMessage>(std::move(content)), tokens);
}
// A system message with text "s". A system message with non-empty content counts as a text
// message.
chat::MessagePtr system(std::int64_t tokens = 0) { return with_tokens(std::make_shared<chat::SystemMessage>("s"), tokens); }
// An assistant message with one tool call per id in `calls`, each named "read". A tool() result
// with the same id pairs with it when the keep start is widened.
chat::MessagePtr ai(std::int64_t tokens = 0, Value content = "a", std::vector<std::string> calls = {}) {
  std::vector<chat::ToolCall> tool_calls;
  for (auto& id : calls) tool_calls.push_back(chat::ToolCall{.id = id, .name = "read"});
  return with_tokens(std::make_shared<chat::AIMessage>(std::move(content), std::move(tool_calls)), tokens);
}
// A tool result with content "r" answering `call_id`. It is never a text message, so it adds
// tokens to the keep window but nothing to its text count.
chat::MessagePtr tool(std::string call_id, std::int64_t tokens = 0) {
  return with_tokens(std::make_shared<chat::ToolMessage>("r", std::move(call_id), "read"), tokens);
}


// Notes that count how often their readiness is asked.
class CountingNotes : public tracking::SessionNotes {
 public:
  // Counts every readiness query and then answers as the base notes do. The counter is mutable
  // because is_ready is const.
  bool is_ready() const override {
    ++ready_calls;
    return SessionNotes::is_ready();
  }
  mutable int ready_calls = 0;
};

// SetUp installs the summing estimator. TearDown clears the estimator, the cache-break detector
// and the pre-compact provider, which are shared settings, so one test's settings cannot reach the
// next.
class SessionMemoTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::set_token_estimator_for_testing(sum_tokens); }
  void TearDown() override {
    utils::set_token_estimator_for_testing({});
    infra::set_cache_break_detector(nullptr);
    strategies::set_pre_compact_provider({});
  }
  support::LogCapture logs;
};

// ---- keep window -----------------------------------------------------------

TEST_F(SessionMemoTest, KeepIndexTable) {
  // last_summarized_idx is the last index the notes cover. expected is the keep index: the first
  // message kept word for word.
  struct Case {
    const char* what;
    chat::Messages messages;
    std::int64_t last_summarized_idx;
    std::int64_t expected;
  };
  // Example, the 12000-token case. The notes cover up to index 2, so indices 3..6 are uncovered;
  // they hold 12000 tokens but only 4 text messages, one short of 5. The walk adds index 2 (1
  // token), which gives 5 text messages and 12001 tokens, so the keep index is 2. In the
  // 35000-token case, index 2 alone (10000 tokens, 1 text message) is not enough; adding index 1
  // gives 45000, at or above the 40000 cap.
  const std::vector<Case> cases = {
      {"empty list", {}, 3, 0},
      {"covered index past the end keeps the last message",
       {human(100), ai(100), human(100), ai(100)}, 9, 0},
      {"covered index at the last message: walk starts with it",
       {ai(5000, "a"), human(20000), ai(30000)}, 2, 1},
      {"-1 and too small a list keeps everything", {human(10), ai(10)}, -1, 0},
      {"uncovered region above the cap stays as it is",
       {human(1), ai(1), human(1), ai(50000), human(1)}, 2, 3},
      {"12000 tokens with 4 text messages grow to the fifth",
       {human(1), ai(1), human(1), ai(3000), human(3000), ai(3000), human(3000)}, 2, 2},
      {"a 35000-token message stops the walk and stays",
       {human(1), ai(35000), human(10000)}, 1, 1},
      {"a value below -1 counts as -1", {human(10), ai(10)}, -5, 0},
      {"the largest index does not overflow", {ai(10), ai(50000)}, INT64_MAX, 1},
  };
  // SCOPED_TRACE tags any failure with the case's description, because all cases share one
  // EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_calculate_keep_index(c.messages, c.last_summarized_idx), c.expected);
  }
}

// Example, the two-back case. From start 3 the results answer c2 (made at index 2) and c1 (made at
// index 1). The earliest of these makers is index 1, so the start widens to 1.
TEST_F(SessionMemoTest, ToolPairAdjustmentTable) {
  struct Case {
    const char* what;
    chat::Messages messages;
    std::int64_t start;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"start 0 unchanged", {ai(0, "", {"c1"}), tool("c1")}, 0, 0},
      {"start at the length unchanged", {ai(0, "", {"c1"}), tool("c1")}, 2, 2},
      {"call two assistant messages back",
       {human(), ai(0, "", {"c1"}), ai(0, "", {"c2"}), tool("c2"), tool("c1")}, 3, 1},
      {"call already in the region", {human(), ai(0, "", {"c1"}), tool("c1")}, 1, 1},
      {"no matching call anywhere", {human(), ai(), tool("zz")}, 2, 2},
      {"no tool results", {human(), ai(), human()}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_adjust_for_tool_pairs(c.messages, c.start), c.expected);
  }
}

// Here the latest user message is index 3. A start of 2 already holds it, so nothing is logged; a
// start of 5 is pulled back to 3 with one debug line; a list without user messages keeps its
// start.
TEST_F(SessionMemoTest, AnchorsTheLatestUserMessage) {
  const chat::Messages messages = {system(), human(), ai(), human(), ai(), tool("c")};
  EXPECT_EQ(_anchor_last_user_message(messages, 2), 2);  // latest user message inside
  EXPECT_TRUE(logs.messages(LOGGER).empty());
  EXPECT_EQ(_anchor_last_user_message(messages, 5), 3);
  EXPECT_EQ(logs.messages(LOGGER), (Strings{"Anchored last user message (idx=3) into kept region (was 5)"}));
  const chat::Messages no_user = {system(), ai(), tool("c")};
  EXPECT_EQ(_anchor_last_user_message(no_user, 2), 2);
  // Through the keep index: a large uncovered tail after the user message.
  const chat::Messages tail = {human(1), ai(1), human(1), ai(45000)};
  // The notes cover up to index 2, and index 3 alone holds 45000 tokens, so the walk stops at 3.
  // The anchor then pulls the start back to the user message at index 2.
  EXPECT_EQ(_calculate_keep_index(tail, 2), 2);
}

// The cases show an asymmetry. User content of blanks, or a list of any blocks, counts as text.
// Assistant content needs non-blank text or a block typed "text", even one whose text is empty.
TEST_F(SessionMemoTest, TextMessageTable) {
  const Value text_block = Value::array({{{"type", "text"}, {"text", ""}}});
  const Value image_block = Value::array({{{"type", "image_url"}}});
  struct Case {
    const char* what;
    chat::MessagePtr message;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"user text of blanks", human(0, "   "), true},
      {"user empty text", human(0, ""), false},
      {"user list of any blocks", human(0, image_block), true},
      {"user empty list", human(0, Value::array()), false},
      {"system text", system(), true},
      {"assistant blanks", ai(0, " \n "), false},
      {"assistant text", ai(0, "ok"), true},
      {"assistant empty text block", ai(0, text_block), true},
      {"assistant image block only", ai(0, image_block), false},
      {"tool message", tool("c"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_has_text_content(c.message), c.expected);
  }
  // Under the summing estimator, the single-message estimate is the tag itself.
  EXPECT_EQ(_estimate_single_message_tokens(human(42)), 42);
}

// ---- notes to summary ------------------------------------------------------

TEST_F(SessionMemoTest, ExtractLinesTable) {
  // Example, the case limited to 2. The lines " - " and "***" are empty once their markers go, so
  // they are skipped without using up the limit, and the trailing "\r" is stripped. The kept lines
  // are "a" and "b"; "c" falls past the limit.
  struct Case {
    const char* what;
    std::string content;
    std::size_t max_items;
    Strings expected;
  };
  // 250 characters, which the per-line limit cuts to 200.
  const std::string long_line(250, 'x');
  const std::vector<Case> cases = {
      {"check box kept", "- [ ] write tests", 10, {"[ ] write tests"}},
      {"bullet removed", "\u2022 done it", 10, {"done it"}},
      {"only the run before the first blank", "- - nested", 10, {"- nested"}},
      {"mixed run", "*-\u2022* item", 10, {"item"}},
      {"numbers and headings stay", "1. first\n## Heading", 10, {"1. first", "## Heading"}},
      {"cut to 200", long_line, 10, {std::string(200, 'x')}},
      {"blank and marker-only lines do not count", "\n a \n\n - \n***\n b \r\n c", 2, {"a", "b"}},
      {"empty", "   ", 10, {}},
      {"a limit of 0 gives no line", "a\nb", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_extract_lines(c.content, c.max_items), c.expected);
  }
  // 25 steps separated by blank lines. With the default limit of 10, only steps 0 to 9 come back,
  // and the blank lines do not count toward the limit.
  std::string worklog;
  for (int i = 0; i < 25; ++i) worklog += "- step " + std::to_string(i) + "\n\n";
  Strings first_ten;
  for (int i = 0; i < 10; ++i) first_ten.push_back("step " + std::to_string(i));
  EXPECT_EQ(_extract_lines(worklog), first_ten);
}

TEST_F(SessionMemoTest, StructuredSummaryFromNotes) {
  tracking::SessionNotes empty;
  // Notes without sections give a default summary: every text empty and every list empty.
  EXPECT_EQ(_build_structured_summary(empty), infra::StructuredSummary{});

  tracking::SessionNotes notes;
  // The é takes two bytes in UTF-8, so the string is 501 bytes but 500 code points; the
  // 300-code-point cut keeps only 'y's.
  const std::string state = std::string(499, 'y') + "\u00e9";  // 500 code points
  notes.set_section("task_spec", "Fix the build");
  notes.set_section("current_state", state);
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "* item " + std::to_string(i) + "\n";
  notes.set_section("worklog", lines);
  notes.set_section("key_findings", lines);
  notes.set_section("files_and_functions", lines);
  notes.set_section("errors_and_corrections", lines);
  // A section name that the summary does not map is ignored.
  notes.set_section("unrelated", "x");
  const infra::StructuredSummary summary = _build_structured_summary(notes);
  EXPECT_EQ(summary.user_goal, "Fix the build");
  EXPECT_EQ(summary.last_action, std::string(300, 'y'));
  EXPECT_EQ(summary.active_state, summary.last_action);
  // Each list section holds 20 lines; the per-field limits keep 10, 8, 15 and 8 of them.
  EXPECT_EQ(summary.completed_actions.size(), 10u);
  EXPECT_EQ(summary.key_findings.size(), 8u);
  EXPECT_EQ(summary.files_modified.size(), 15u);
  EXPECT_EQ(summary.errors_and_fixes.size(), 8u);
  // The leading "* " marker is removed from each line.
  EXPECT_EQ(summary.completed_actions.front(), "item 0");
  // Fields that no notes section maps to stay empty.
  EXPECT_EQ(summary.context_dump_path, "");
  EXPECT_EQ(summary.active_task, "");
}

// ---- the processor ---------------------------------------------------------

std::shared_ptr<tracking::SessionNotes> ready_notes(std::int64_t last_idx) {
  // Ready notes covering messages up to `last_idx`, holding a goal and a two-line worklog. The
  // summary message and the structured summary are built from these.
  auto notes = std::make_shared<tracking::SessionNotes>();
  notes->ready = true;
  notes->last_updated_message_idx = last_idx;
  notes->set_section("task_spec", "Ship it");
  notes->set_section("worklog", "- built\n- tested");
  return notes;
}

// A context holding only messages and a query. tokens_saved starts at 0 and structured_summary
// starts empty, which the no-change tests compare against.
ContextPtr make_context(chat::Messages messages) {
  return std::make_shared<ProcessorContext>(ProcessorContext{.messages = std::move(messages), .user_query = "q"});
}

// Runs a task to its end on a new event loop made with a paused clock, one loop per call.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// With a threshold of 1000, 999 tokens give false without any readiness query, while 1000 tokens
// (at the threshold) query once. The default threshold of 115200 makes 115199 tokens false even
// with ready notes.
TEST_F(SessionMemoTest, ShouldProcessAsksTheNotesOnlyFromTheThreshold) {
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  auto notes = std::make_shared<CountingNotes>();
  notes->ready = true;
  notes->set_section("task_spec", "x");
  manager->notes = notes;
  SessionMemoProcessor processor(manager, 1000);
  EXPECT_EQ(processor.name(), "session_notes");
  EXPECT_FALSE(run(processor.should_process(make_context({human(999)}))));
  EXPECT_EQ(notes->ready_calls, 0);
  EXPECT_TRUE(run(processor.should_process(make_context({human(1000)}))));
  EXPECT_EQ(notes->ready_calls, 1);
  notes->ready = false;
  EXPECT_FALSE(run(processor.should_process(make_context({human(5000)}))));
  // The default threshold.
  SessionMemoProcessor defaults(manager);
  EXPECT_FALSE(run(defaults.should_process(make_context({human(115199)}))));
}

// An update is begun and never finished, so any run that reached the wait would never end. Both
// contexts return at once: one resumes, and the other has hitl_session_active set.
TEST_F(SessionMemoTest, SkipsForCachePreservationWithoutWaiting) {
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  manager->notes = ready_notes(0);
  manager->begin_update();  // a wait would never end
  SessionMemoProcessor processor(manager, 0);
  auto resumed = make_context({human(10), ai(10)});
  resumed->is_resume = true;
  auto hitl = make_context({human(10), ai(10)});
  hitl->merged_context["hitl_session_active"] = 1;
  const chat::Messages before = resumed->messages;
  EXPECT_EQ(run(processor.process(resumed)), resumed);
  EXPECT_EQ(run(processor.process(hitl)), hitl);
  EXPECT_EQ(resumed->messages, before);
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"[SessionNotes] Skipped for Prompt Cache preservation (is_resume=True, hitl_session_active=None)",
                     "[SessionNotes] Skipped for Prompt Cache preservation (is_resume=False, hitl_session_active=1)"}));
}

// Sleeps 5, then finishes the manager's update with `notes`. This releases a process call that is
// waiting for the update.
runtime::Task<ContextPtr> finish_update_later(std::shared_ptr<tracking::SessionNotesManager> manager,
                                              std::shared_ptr<tracking::SessionNotes> notes) {
  co_await runtime::sleep(5);
  manager->finish_update(std::move(notes));
  co_return nullptr;
}

// Starts the updater first, so that it can release process while process awaits wait_for_update.
// Awaiting the updater afterwards lets it finish before the result is returned.
runtime::Task<ContextPtr> process_while_updating(SessionMemoProcessor* processor, ContextPtr context,
                                                 std::shared_ptr<tracking::SessionNotesManager> manager,
                                                 std::shared_ptr<tracking::SessionNotes> notes) {
  auto updater = runtime::spawn(finish_update_later(std::move(manager), std::move(notes)));
  ContextPtr result = co_await processor->process(std::move(context));
  co_await updater;
  co_return result;
}

TEST_F(SessionMemoTest, NotesNotReadyAfterTheWaitLeaveTheContextAlone) {
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  manager->begin_update();
  SessionMemoProcessor processor(manager, 0);
  auto context = make_context({human(10), ai(10)});
  const chat::Messages before = context->messages;
  // The update ends with notes that are not ready. After the wait, process finds them not ready,
  // logs the fall-through warning and changes nothing.
  auto not_ready = std::make_shared<tracking::SessionNotes>();
  run(process_while_updating(&processor, context, manager, not_ready));
  EXPECT_EQ(manager->notes, not_ready);  // the wait saw the finished update
  EXPECT_EQ(context->messages, before);
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_FALSE(context->structured_summary.has_value());
  EXPECT_EQ(logs.messages(LOGGER), (Strings{"[SessionNotes] Notes not ready after wait, falling through to Summarize"}));
}

TEST_F(SessionMemoTest, CompactsWithTheNotesBehindTheProtectedHead) {
  auto detector = std::make_shared<infra::CacheBreakDetector>();
  infra::set_cache_break_detector(detector);
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  auto notes = ready_notes(5);
  notes->max_section_chars = 3;  // forces the cut
  manager->notes = notes;
  SessionMemoProcessor processor(manager, 0);
  // Head of one system message and the task; the notes cover up to index 5;
  // the uncovered tail (6..8) is large enough on its own.
  const chat::Messages messages = {system(100), human(1000), ai(1000), human(1000), ai(1000), human(1000),
                                   ai(20000), human(20000), ai(500)};
  // Total: 100 + 5 × 1000 + 20000 + 20000 + 500 = 45600 tokens. Indices 6..8, past the notes'
  // index 5, hold 40500 tokens, at least the 40000 cap, so the keep index is 6; the user message
  // at 7 lies inside. The result is the two head messages, the summary and the three kept
  // messages.
  auto context = make_context(messages);
  context->tokens_saved = 10;
  context->metadata["keep"] = "me";

  EXPECT_EQ(run(processor.process(context)), context);

  ASSERT_EQ(context->messages.size(), 6u);
  EXPECT_EQ(context->messages[0], messages[0]);
  EXPECT_EQ(context->messages[1], messages[1]);
  EXPECT_EQ(context->messages[2]->type(), "human");
  EXPECT_EQ(context->messages[2]->content,
            "[System note: Session Notes Summary \u2014 not user input]\n" +
                std::string(strategies::UNVERIFIED_CONTEXT_MARKER) + "\n\n" + notes->truncate_for_compact().first);
  EXPECT_EQ(context->messages[3], messages[6]);
  EXPECT_EQ(context->messages[5], messages[8]);
  // The summary message carries no token tag and counts 0, so the new total is 41600 and the
  // saving is 4000, added to the starting 10.
  const std::int64_t new_tokens = 100 + 1000 + 0 + 20000 + 20000 + 500;
  EXPECT_EQ(context->tokens_saved, 10 + (45600 - new_tokens));
  ASSERT_TRUE(context->structured_summary.has_value());
  EXPECT_EQ(context->structured_summary->user_goal, "Ship it");
  EXPECT_EQ(context->structured_summary->completed_actions, (Strings{"built", "tested"}));
  // process leaves metadata as it was.
  EXPECT_EQ(context->metadata, (Value{{"keep", "me"}}));
  // Exactly one compaction is reported to the detector.
  EXPECT_EQ(detector->compaction_count(), 1);
  // The truncation line comes from the 3-character section limit set above; the result line
  // follows it.
  EXPECT_EQ(logs.messages(LOGGER),
            (Strings{"[SessionNotes] Some sections were truncated for length",
                     "[SessionNotes] Compacted with notes: 45600 -> 41600 tokens (saved 4000) | zero API calls"}));
}

// A keep window that would replace no message (its start inside the head,
// or everything kept) leaves the run to the later stages untouched.
TEST_F(SessionMemoTest, KeepWindowThatDropsNothingLeavesTheContextUnchanged) {
  auto detector = std::make_shared<infra::CacheBreakDetector>();
  infra::set_cache_break_detector(detector);
  struct Case {
    const char* what;
    chat::Messages messages;
  };
  // In each case the notes cover nothing and the messages are few and small, so the keep index is
  // 0. Raised to the head's length, it leaves no message between the head and the kept region.
  const std::vector<Case> cases = {
      // Everything is uncovered and small: the keep index is 0, inside the head.
      {"keep index inside the head", {system(10), system(10), human(10), ai(10)}},
      {"everything kept without a head", {ai(0, "hello"), ai(0, "hi")}},
      {"everything kept behind the task", {human(0, "hello"), ai(0, "hi")}},
  };
  // Each case gets a fresh manager and processor, and the log capture is cleared, so only that
  // case's single line is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    auto manager = std::make_shared<tracking::SessionNotesManager>();
    manager->notes = ready_notes(-1);
    SessionMemoProcessor processor(manager, 0);
    auto context = make_context(c.messages);
    run(processor.process(context));
    EXPECT_EQ(context->messages, c.messages);
    EXPECT_EQ(context->tokens_saved, 0);
    EXPECT_FALSE(context->structured_summary.has_value());
    EXPECT_EQ(logs.messages(LOGGER),
              (Strings{"[SessionNotes] Keep window holds every message, nothing to replace; falling through to "
                       "Summarize"}));
  }
  // No case notified the detector.
  EXPECT_EQ(detector->compaction_count(), 0);
}

// Starts process, sleeps 1 so that process is suspended in the wait for the begun update, then
// cancels it. The helper's result is what the test checks.
runtime::Task<bool> cancel_during_wait(SessionMemoProcessor* processor, ContextPtr context) {
  auto handle = runtime::spawn(processor->process(std::move(context)));
  co_await runtime::sleep(1);
  co_return co_await runtime::testing::cancel_and_await(handle);
}

// The notes are ready, but the begun update never finishes, so process stays in the wait until it
// is cancelled. The messages, the counters and the logs all stay untouched.
TEST_F(SessionMemoTest, CancellationDuringTheWaitLeavesTheContextUntouched) {
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  manager->notes = ready_notes(0);
  manager->begin_update();
  SessionMemoProcessor processor(manager, 0);
  auto context = make_context({human(10), ai(10)});
  const chat::Messages before = context->messages;
  EXPECT_TRUE(run(cancel_during_wait(&processor, context)));
  EXPECT_EQ(context->messages, before);
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_FALSE(context->structured_summary.has_value());
  EXPECT_TRUE(logs.messages(LOGGER).empty());
}

// A threshold of 0 lets the 1-token context reach the notes lookup, where a missing manager, or
// notes set to null, raises support::TypeError.
TEST_F(SessionMemoTest, MissingManagerOrNotesIsATypedError) {
  SessionMemoProcessor no_manager(nullptr, 0);
  EXPECT_THROW(run(no_manager.should_process(make_context({human(1)}))), support::TypeError);
  EXPECT_THROW(run(no_manager.process(make_context({human(1)}))), support::TypeError);
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  manager->notes = nullptr;
  SessionMemoProcessor no_notes(manager, 0);
  EXPECT_THROW(run(no_notes.should_process(make_context({human(1)}))), support::TypeError);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
