/*
 * Tests drive every function in the memory subsumption strategy on a paused event loop, using a
 * scripted MemoryManager and a FakeChatModel, and check returned values, recorded manager and
 * model calls, and captured log lines. The prompt and record tests pin the filled text, the schema
 * and the validation messages. The judge, finder, apply and undo tests cover missing, marked,
 * duplicate and failing inputs. Two helper tasks spawn and cancel the finder and apply, to show
 * that cancellation is not swallowed by their guards.
 */
#include "orvo_agent_harness/toolkits/memory/strategies/subsumption.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chat/testing/fake_model.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"

namespace {

namespace mem = orvo_agent_harness::toolkits::memory;
namespace ss = mem::strategies;
using chat::testing::FakeChatModel;
using mem::MemoryManager;
using mem::MemoryStatus;
using support::Value;
using Lines = std::vector<std::string>;

// Must equal the name the strategy logs under, because line() builds every expected log line from
// it.
constexpr std::string_view kLogger = "orvo_agent_harness.toolkits.memory.strategies.subsumption";

// Each call makes its own loop with a paused clock and runs the task to completion; only the
// manager and model objects passed in carry state between calls.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// The template parameter picks the memory kind, which decides whether apply disables or deletes
// it; metadata defaults to an empty object.
template <class Kind>
std::shared_ptr<Kind> memory(const std::string& id, const std::string& content, Value metadata = Value::object()) {
  auto out = std::make_shared<Kind>();
  out->id = id;
  out->content = content;
  out->metadata = std::move(metadata);
  return out;
}

// Only the ID is set, since that is all the finder reads from a hit.
mem::MemorySearchResult hit(const std::string& id) {
  mem::MemorySearchResult out;
  out.id = id;
  return out;
}

// Matches the "LEVEL logger: message" form that LogCapture::lines gives.
std::string line(const char* level, const std::string& message) {
  return std::string(level) + " " + std::string(kLogger) + ": " + message;
}

// The answer object the fake model hands back as structured output.
Value verdict(bool subsumed, const std::string& reason) { return Value{{"subsumed", subsumed}, {"reason", reason}}; }

// The prompt as the model must receive it, written out in full.
std::string expected_prompt(const std::string& id, const std::string& content, const std::string& knowledge) {
  // A separate literal copy of JUDGE_PROMPT with the values joined in, so any change to the prompt
  // text must be made in both places.
  return "You are an expert AI cognitive consolidator. Your task is to evaluate if an old text memory can be safely "
         "DELETED because its contents are perfectly subsumed (covered) by a new piece of knowledge (e.g. a new code "
         "Skill or Wiki document).\n"
         "\n"
         "If the new knowledge covers the core constraints, facts, and intent of the old memory, the old memory is "
         "redundant and should be deleted to prevent context bloat and cognitive conflicts.\n"
         "\n"
         "However, if the old memory contains unique user preferences (e.g., \"I like dark mode\", \"My name is "
         "Alex\") that are NOT covered by the new knowledge, DO NOT delete it.\n"
         "\n"
         "[Old Memory]\n"
         "ID: " + id + "\n"
         "Content: " + content + "\n"
         "\n"
         "[New Knowledge]\n" +
         knowledge + "\n"
         "\n"
         "Evaluate whether the [Old Memory] is completely subsumed by the [New Knowledge].\n"
         "Return ONLY a valid JSON object with exactly two keys:\n"
         "- \"subsumed\": true if the old memory should be safely deleted, false otherwise.\n"
         "- \"reason\": A brief 1-sentence explanation of why.\n";
}

// ------------------------------------------------------------ prompt and record

TEST(SubsumptionPrompt, FillsTheSeventeenLinesExactly) {
  // The knowledge value holds a line feed, and it must be inserted whole.
  const std::string filled = ss::_fill_judge_prompt("mem-1", "Deploy with make ship", "# Deploy skill\nrun make ship");
  EXPECT_EQ(filled, expected_prompt("mem-1", "Deploy with make ship", "# Deploy skill\nrun make ship"));
  // Pins the number of line feeds and the ending, so an added or dropped line shows up here.
  EXPECT_EQ(std::count(ss::JUDGE_PROMPT.begin(), ss::JUDGE_PROMPT.end(), '\n'), 17);
  EXPECT_TRUE(ss::JUDGE_PROMPT.ends_with("why.\n"));
}

TEST(SubsumptionPrompt, PlaceholdersInsideValuesStayLiteral) {
  // Every value is itself a placeholder name; the one-pass fill must leave them as they are.
  const std::string filled = ss::_fill_judge_prompt("{memory_content}", "see {new_knowledge} and {x}", "{memory_id}");
  EXPECT_EQ(filled, expected_prompt("{memory_content}", "see {new_knowledge} and {x}", "{memory_id}"));
}

TEST(SubsumptionResult, SchemaCarriesTheFieldDescriptions) {
  // The exact dump pins the key order and every title and description.
  EXPECT_EQ(support::dump_json(ss::SubsumptionResult::json_schema()),
            "{\"title\": \"SubsumptionResult\", \"type\": \"object\", \"properties\": {\"subsumed\": {\"title\": "
            "\"Subsumed\", \"type\": \"boolean\", \"description\": \"True if the old memory is completely subsumed "
            "by the new knowledge.\"}, \"reason\": {\"title\": \"Reason\", \"type\": \"string\", \"description\": "
            "\"Detailed reasoning for the decision.\"}}, \"required\": [\"subsumed\", \"reason\"]}");
}

TEST(SubsumptionResult, FromJsonValidatesBothRequiredFields) {
  // Key order does not matter and the unknown "extra" key is ignored.
  const ss::SubsumptionResult ok = ss::SubsumptionResult::from_json(Value{{"reason", "covered"}, {"subsumed", true}, {"extra", 1}});
  EXPECT_TRUE(ok.subsumed);
  EXPECT_EQ(ok.reason, "covered");

  struct Case {
    const char* name;
    Value answer;
    const char* error;
  };
  // A null answer counts as "not an object", the same as a bare string.
  const Case cases[] = {
      {"not an object", Value("yes"), "SubsumptionResult: input should be an object"},
      {"null answer", Value(nullptr), "SubsumptionResult: input should be an object"},
      {"no flag", Value{{"reason", "r"}}, "SubsumptionResult.subsumed: field required"},
      {"no reason", Value{{"subsumed", false}}, "SubsumptionResult.reason: field required"},
      {"flag as text", Value{{"subsumed", "true"}, {"reason", "r"}}, "SubsumptionResult.subsumed: input should be a boolean"},
      {"reason null", Value{{"subsumed", true}, {"reason", nullptr}}, "SubsumptionResult.reason: input should be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ss::SubsumptionResult::from_json(c.answer);
      // Reached only when from_json returns without raising.
      ADD_FAILURE() << "no error";
    } catch (const support::ValidationError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// ------------------------------------------------------------ judge

TEST(JudgeSubsumption, SendsOneHumanMessageWithTheFilledPromptAndTheSchema) {
  FakeChatModel llm;
  // Each scripted reply is used by one model call, in the order given.
  llm.reply(verdict(true, "The skill states the same deploy steps."));
  const auto [flag, reason] = run(ss::judge_subsumption("m1", "deploy via make ship", "SKILL: make ship", &llm));
  EXPECT_TRUE(flag);
  EXPECT_EQ(reason, "The skill states the same deploy steps.");
  ASSERT_EQ(llm.calls.size(), 1u);
  ASSERT_EQ(llm.calls[0].size(), 1u);
  EXPECT_EQ(llm.calls[0][0]->type(), "human");
  EXPECT_EQ(llm.calls[0][0]->content, Value(expected_prompt("m1", "deploy via make ship", "SKILL: make ship")));
  // The schema is handed to structured output exactly once per judgement.
  EXPECT_EQ(llm.schemas, (std::vector<Value>{ss::SubsumptionResult::json_schema()}));
}

TEST(JudgeSubsumption, AnyFailureGivesFalseWithTheErrorAndOneWarning) {
  struct Case {
    const char* name;
    bool null_llm;
    std::exception_ptr error;
    Value answer;
    std::string text;
  };
  // Each case triggers one source of failure: the model raising, an incomplete answer, a null
  // answer or a null model pointer.
  const Case cases[] = {
      {"model raises", false, std::make_exception_ptr(std::runtime_error("rate limited")), Value(), "rate limited"},
      {"answer lacks a field", false, nullptr, Value{{"subsumed", true}}, "SubsumptionResult.reason: field required"},
      {"answer missing", false, nullptr, Value(nullptr), "SubsumptionResult: input should be an object"},
      {"no model client", true, nullptr, Value(), "llm is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatModel llm;
    if (c.error) {
      llm.fail(c.error);
    } else {
      llm.reply(c.answer);
    }
    // A fresh capture for each case, so every case must log exactly one warning.
    support::LogCapture capture;
    const auto result = run(ss::judge_subsumption("m7", "content", "knowledge", c.null_llm ? nullptr : &llm));
    // The caller gets false and the error text with the "Error: " prefix.
    EXPECT_EQ(result, std::make_pair(false, "Error: " + c.text));
    EXPECT_EQ(capture.lines(), (Lines{line("WARNING", "Failed to judge subsumption for memory m7: " + c.text)}));
  }
}

// ------------------------------------------------------------ finder

TEST(FindSubsumedMemories, NoCandidatesCallsNeitherFetchNorModel) {
  MemoryManager manager;
  manager.script_search({});
  FakeChatModel llm;
  support::LogCapture capture;
  // "Café" is four code points, so the whole snippet is logged as 10 chars.
  const auto ids = run(ss::find_subsumed_memories(&manager, "Caf\u00e9 skill", &llm));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(capture.lines(),
            (Lines{line("INFO", "Starting memory subsumption check for new knowledge snippet (10 chars)"),
                   line("DEBUG", "No candidate memories found for subsumption.")}));
  // Only the search is recorded; no get_memory follows an empty result.
  ASSERT_EQ(manager.calls.size(), 1u);
  EXPECT_EQ(manager.calls[0].operation, "search");
  EXPECT_EQ(manager.calls[0].args,
            (Value{{"query", "Caf\u00e9 skill"}, {"memory_types", {"semantic", "procedural"}}, {"limit", 5}}));
  EXPECT_TRUE(llm.calls.empty());
}

TEST(FindSubsumedMemories, JudgesEveryUsableHitInOrderAndKeepsThePositiveOnes) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("a", "deploy with make ship"));
  manager.put(memory<mem::SemanticMemory>("marked", "old", Value{{"status", "subsumed"}}));
  manager.put(memory<mem::ProceduralMemory>("b", "I like dark mode"));
  manager.put(memory<mem::SemanticMemory>("other-status", "x", Value{{"status", "Subsumed"}}));
  // "gone" is not stored, "marked" carries the marker, and "other-status" differs only by case, so
  // only a, b and other-status reach the model, in that order.
  manager.script_search({hit("a"), hit("gone"), hit("marked"), hit("b"), hit("other-status")});
  FakeChatModel llm;
  llm.reply(verdict(true, "covered by the skill"));
  llm.reply(verdict(false, "a user preference"));
  llm.reply(verdict(true, "also covered"));
  support::LogCapture capture;

  const auto ids = run(ss::find_subsumed_memories(&manager, "make ship skill", &llm, 9));

  // b's false verdict leaves it out, while other-status is kept despite its look-alike status.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "other-status"}));
  ASSERT_EQ(llm.calls.size(), 3u);
  // The second model call belongs to b, because gone and marked were skipped without a call.
  EXPECT_EQ(llm.calls[1][0]->content, Value(expected_prompt("b", "I like dark mode", "make ship skill")));
  EXPECT_EQ(manager.calls_of("search")[0].args["limit"], Value(9));
  // Every hit is fetched, including the missing and the marked ones.
  EXPECT_EQ(manager.calls_of("get_memory").size(), 5u);
  EXPECT_EQ(capture.lines(),
            (Lines{line("INFO", "Starting memory subsumption check for new knowledge snippet (15 chars)"),
                   line("INFO", " Memory a subsumed by new knowledge. Reason: covered by the skill"),
                   line("DEBUG", "Memory b NOT subsumed. Reason: a user preference"),
                   line("INFO", " Memory other-status subsumed by new knowledge. Reason: also covered")}));
}

TEST(FindSubsumedMemories, FailedJudgementIsNotSubsumed) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("a", "old"));
  manager.script_search({hit("a")});
  FakeChatModel llm;
  // The reply lacks "reason", so the judge fails, logs a warning and the finder logs NOT subsumed.
  llm.reply(Value{{"subsumed", true}});
  support::LogCapture capture;
  const auto ids = run(ss::find_subsumed_memories(&manager, "new", &llm));
  EXPECT_TRUE(ids.empty());
  // messages() drops the level and logger prefix that lines() keeps.
  EXPECT_EQ(capture.messages(),
            (Lines{"Starting memory subsumption check for new knowledge snippet (3 chars)",
                   "Failed to judge subsumption for memory a: SubsumptionResult.reason: field required",
                   "Memory a NOT subsumed. Reason: Error: SubsumptionResult.reason: field required"}));
}

TEST(FindSubsumedMemories, ManagerErrorsEndTheRun) {
  {
    MemoryManager manager;
    // A search failure is not caught by the finder and reaches the caller.
    manager.fail("search", std::make_exception_ptr(std::runtime_error("index down")));
    FakeChatModel llm;
    EXPECT_THROW(run(ss::find_subsumed_memories(&manager, "new", &llm)), std::runtime_error);
  }
  {
    MemoryManager manager;
    manager.put(memory<mem::SemanticMemory>("a", "old"));
    // b's null metadata raises support::TypeError only after a has been judged, which is why one
    // model call is recorded.
    manager.put(memory<mem::SemanticMemory>("b", "old", Value(nullptr)));
    manager.script_search({hit("a"), hit("b")});
    FakeChatModel llm;
    llm.reply(verdict(true, "covered"));
    EXPECT_THROW(run(ss::find_subsumed_memories(&manager, "new", &llm)), support::TypeError);
    EXPECT_EQ(llm.calls.size(), 1u);
  }
  // The manager is checked first, so the null model is never reached.
  EXPECT_THROW(run(ss::find_subsumed_memories(nullptr, "new", nullptr)), std::invalid_argument);
}

// Spawns the finder, lets the judge's model call block, cancels the finder;
// gives whether it ended cancelled.
runtime::Task<bool> cancel_finder(MemoryManager* manager, FakeChatModel* llm) {
  runtime::TaskHandle<std::vector<std::string>> finding =
      runtime::spawn(ss::find_subsumed_memories(manager, "new", llm));
  // The sleep lets the finder reach the model call that is held open.
  co_await runtime::sleep(1.0);
  finding.cancel();
  std::vector<runtime::TaskHandle<std::vector<std::string>>> handles{finding};
  // Settling the handle reports the cancellation as an outcome rather than raising it here.
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  co_return outcomes.front().cancelled;
}

// The judge's guard catches ordinary errors only: a cancellation during the
// model call is no failed judgement and ends the finder at once.
TEST(JudgeSubsumption, CancellationDuringTheModelCallPassesThroughTheGuard) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("a", "old"));
  manager.put(memory<mem::SemanticMemory>("b", "old"));
  manager.script_search({hit("a"), hit("b")});
  FakeChatModel llm;
  // The first reply waits on an Event that is never set, so the first judgement blocks until
  // cancelled; the second reply is never used.
  llm.reply(verdict(true, "covered"), std::make_shared<runtime::Event>());
  llm.reply(verdict(true, "covered"));
  support::LogCapture capture;
  EXPECT_TRUE(run(cancel_finder(&manager, &llm)));
  // No warning is logged, so the cancellation was not treated as a failed judgement.
  EXPECT_EQ(capture.messages(), (Lines{"Starting memory subsumption check for new knowledge snippet (3 chars)"}));
  EXPECT_EQ(llm.calls.size(), 1u);
  // The finder stopped before fetching b.
  EXPECT_EQ(manager.calls_of("get_memory").size(), 1u);
}

// ------------------------------------------------------------ apply

TEST(ApplySubsumption, DisablesSoftKindsAndDeletesOthers) {
  MemoryManager manager;
  // The existing "status" of "fresh" must be replaced, while "source" is kept.
  manager.put(memory<mem::SemanticMemory>("sem", "fact", Value{{"source", "chat"}, {"status", "fresh"}}));
  manager.put(memory<mem::ProceduralMemory>("proc", "rule"));
  auto episode = memory<mem::EpisodicMemory>("epi", "event");
  // apply must delete from this namespace.
  episode->scope.primary_namespace = "user-42-episodes";
  manager.put(episode);
  support::LogCapture capture;

  // The missing ID is skipped silently, so three of the four IDs count.
  const int count = run(ss::apply_subsumption(&manager, {"sem", "missing", "proc", "epi"}));

  EXPECT_EQ(count, 3);
  // Skipping a missing ID logs nothing.
  EXPECT_TRUE(capture.records().empty());
  const auto writes = manager.calls_of("update_memory");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(support::dump_json(writes[0].args),
            "{\"memory_id\": \"sem\", \"metadata\": {\"source\": \"chat\", \"status\": \"subsumed\"}, \"status\": "
            "\"disabled\"}");
  EXPECT_EQ(support::dump_json(writes[1].args),
            "{\"memory_id\": \"proc\", \"metadata\": {\"status\": \"subsumed\"}, \"status\": \"disabled\"}");
  const auto deletes = manager.calls_of("delete_memory");
  ASSERT_EQ(deletes.size(), 1u);
  // The delete names the collection taken from the scope's primary namespace.
  EXPECT_EQ(deletes[0].args, (Value{{"collection", "user-42-episodes"}, {"memory_ids", {"epi"}}}));
  EXPECT_EQ(manager.peek("sem")->status, MemoryStatus::DISABLED);
  // The episodic memory is gone from the store, not just disabled.
  EXPECT_EQ(manager.peek("epi"), nullptr);
}

TEST(ApplySubsumption, FailureOfOneIdIsLoggedAndTheNextStillRuns) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("first", "a"));
  manager.put(memory<mem::SemanticMemory>("second", "b"));
  // From the assertions below, only the first update_memory raises and the second succeeds.
  manager.fail("update_memory", std::make_exception_ptr(std::runtime_error("write conflict")));
  support::LogCapture capture;
  EXPECT_EQ(run(ss::apply_subsumption(&manager, {"first", "second"})), 1);
  EXPECT_EQ(capture.lines(), (Lines{line("ERROR", "Failed to apply subsumption to memory first: write conflict")}));
  // The failed write leaves the stored memory unchanged.
  EXPECT_EQ(manager.peek("first")->status, MemoryStatus::ACTIVE);
  EXPECT_EQ(manager.peek("second")->status, MemoryStatus::DISABLED);
}

TEST(ApplySubsumption, RepeatedIdsAreWrittenAndCountedAgain) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("a", "fact"));
  // A repeated ID is written and counted twice.
  EXPECT_EQ(run(ss::apply_subsumption(&manager, {"a", "a"})), 2);
  // An already marked memory is written and counted again.
  EXPECT_EQ(run(ss::apply_subsumption(&manager, {"a"})), 1);
  EXPECT_EQ(manager.calls_of("update_memory").size(), 3u);
}

// ------------------------------------------------------------ undo

TEST(UndoSubsumption, RestoresMarkedSoftKindsOnly) {
  MemoryManager manager;
  // A disabled procedural memory carrying the marker next to another key.
  auto rule = memory<mem::ProceduralMemory>("proc", "rule", Value{{"origin", "user"}, {"status", "subsumed"}});
  rule->status = MemoryStatus::DISABLED;
  manager.put(rule);
  // A "status" of "active" is no marker, so this memory is skipped.
  manager.put(memory<mem::SemanticMemory>("plain", "fact", Value{{"status", "active"}}));
  // Marked, but of a kind undo does not restore.
  manager.put(memory<mem::EpisodicMemory>("epi-marked", "event", Value{{"status", "subsumed"}}));
  support::LogCapture capture;

  // Only proc counts; plain, the missing ID and the episodic memory add nothing.
  EXPECT_EQ(run(ss::undo_subsumption(&manager, {"proc", "plain", "deleted-episode", "epi-marked"})), 1);

  EXPECT_TRUE(capture.records().empty());
  const auto writes = manager.calls_of("update_memory");
  ASSERT_EQ(writes.size(), 1u);
  // The marker key is removed and "origin" is kept.
  EXPECT_EQ(support::dump_json(writes[0].args),
            "{\"memory_id\": \"proc\", \"metadata\": {\"origin\": \"user\"}, \"status\": \"active\"}");
  EXPECT_EQ(manager.peek("proc")->status, MemoryStatus::ACTIVE);
  // The episodic memory's stored metadata keeps its marker, because nothing was written.
  EXPECT_EQ(manager.peek("epi-marked")->metadata, (Value{{"status", "subsumed"}}));
}

TEST(UndoSubsumption, ApplyThenUndoRoundTrips) {
  MemoryManager manager;
  // With no earlier "status" key, the round trip gives back the original metadata exactly.
  manager.put(memory<mem::SemanticMemory>("a", "fact", Value{{"k", 1}}));
  EXPECT_EQ(run(ss::apply_subsumption(&manager, {"a"})), 1);
  EXPECT_EQ(run(ss::undo_subsumption(&manager, {"a"})), 1);
  EXPECT_EQ(manager.peek("a")->metadata, (Value{{"k", 1}}));
  EXPECT_EQ(manager.peek("a")->status, MemoryStatus::ACTIVE);
}

TEST(UndoSubsumption, FailureOfOneIdIsLoggedAndTheNextStillRuns) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("first", "a", Value{{"status", "subsumed"}}));
  manager.put(memory<mem::SemanticMemory>("second", "b", Value{{"status", "subsumed"}}));
  manager.fail("update_memory", std::make_exception_ptr(std::runtime_error("write conflict")));
  support::LogCapture capture;
  EXPECT_EQ(run(ss::undo_subsumption(&manager, {"first", "second"})), 1);
  EXPECT_EQ(capture.lines(), (Lines{line("ERROR", "Failed to undo subsumption for memory first: write conflict")}));
  // A null manager raises std::invalid_argument before any fetch.
  EXPECT_THROW(run(ss::undo_subsumption(nullptr, {"a"})), std::invalid_argument);
}

// Spawns apply, lets it block in the manager, cancels it; gives whether it
// ended cancelled.
runtime::Task<bool> cancel_apply(MemoryManager* manager) {
  // Two IDs, so a second fetch would show that the walk went on past the cancelled write.
  runtime::TaskHandle<int> applying = runtime::spawn(ss::apply_subsumption(manager, {"a", "b"}));
  co_await runtime::sleep(1.0);
  applying.cancel();
  std::vector<runtime::TaskHandle<int>> handles{applying};
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  co_return outcomes.front().cancelled;
}

TEST(ApplySubsumption, CancellationPassesThroughTheGuard) {
  MemoryManager manager;
  manager.put(memory<mem::SemanticMemory>("a", "fact"));
  manager.put(memory<mem::SemanticMemory>("b", "fact"));
  // Every update_memory waits on an Event that is never set, so the first write hangs until
  // cancelled.
  manager.block("update_memory", std::make_shared<runtime::Event>());
  support::LogCapture capture;
  EXPECT_TRUE(run(cancel_apply(&manager)));
  // Nothing is logged, because cancellation is not caught as a failed write.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(manager.calls_of("get_memory").size(), 1u);  // the walk ended at once
}

}  // namespace
