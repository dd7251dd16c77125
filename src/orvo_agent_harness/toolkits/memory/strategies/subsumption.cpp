// Memory subsumption: the judge, the finder, apply and undo.
#include "orvo_agent_harness/toolkits/memory/strategies/subsumption.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "chat/messages.hpp"
#include "orvo_agent_harness/toolkits/memory/types.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::toolkits::memory::strategies {

// The three brace placeholders must stay spelled exactly as _fill_judge_prompt lists them; a
// placeholder with any other spelling is copied into the prompt as plain text. The tests pin
// seventeen line feeds and the ending "why.\n", and they keep their own full copy of this text, so
// an edit here must be repeated there.
const std::string_view JUDGE_PROMPT =
    "You are an expert AI cognitive consolidator. Your task is to evaluate if an old text memory can be safely "
    "DELETED because its contents are perfectly subsumed (covered) by a new piece of knowledge (e.g. a new code "
    "Skill or Wiki document).\n"
    "\n"
    "If the new knowledge covers the core constraints, facts, and intent of the old memory, the old memory is "
    "redundant and should be deleted to prevent context bloat and cognitive conflicts.\n"
    "\n"
    "However, if the old memory contains unique user preferences (e.g., \"I like dark mode\", \"My name is Alex\") "
    "that are NOT covered by the new knowledge, DO NOT delete it.\n"
    "\n"
    "[Old Memory]\n"
    "ID: {memory_id}\n"
    "Content: {memory_content}\n"
    "\n"
    "[New Knowledge]\n"
    "{new_knowledge}\n"
    "\n"
    "Evaluate whether the [Old Memory] is completely subsumed by the [New Knowledge].\n"
    "Return ONLY a valid JSON object with exactly two keys:\n"
    "- \"subsumed\": true if the old memory should be safely deleted, false otherwise.\n"
    "- \"reason\": A brief 1-sentence explanation of why.\n";

namespace {

// The function-local static looks the logger up once, on first use, and every later call returns
// the same reference.
support::Logger& logger() {
  static support::Logger& log = support::get_logger("orvo_agent_harness.toolkits.memory.strategies.subsumption");
  return log;
}

// Used as the prefix of field errors, which gives messages such as "SubsumptionResult.reason:
// field required".
constexpr std::string_view RECORD_NAME = "SubsumptionResult";

// True only when the key exists, holds a string and equals "subsumed" exactly; a value of
// "Subsumed" or a non-string value is no marker, so the finder judges that memory again.
bool carries_marker(const support::Value& metadata) {
  auto found = metadata.find(std::string(SUBSUMED_STATUS_KEY));
  return found != metadata.end() && found->is_string() && found->get<std::string>() == SUBSUMED_STATUS_VALUE;
}

// Semantic and procedural memories (and kinds derived from them) are
// retired softly; any other kind is deleted.
bool is_soft_retired(const BaseMemory& record) {
  // Apply and undo both branch on this test, so changing it changes both: an episodic memory, for
  // example, is deleted by apply and skipped by undo.
  return record.as<SemanticMemory>() != nullptr || record.as<ProceduralMemory>() != nullptr;
}

}  // namespace

// ------------------------------------------------------------------ record

support::Value SubsumptionResult::json_schema() {
  // Keys are assigned in the order the schema test compares against its dumped text (title, type,
  // properties, required), so reordering these assignments changes the output.
  support::Value properties = support::Value::object();
  properties["subsumed"] = {{"title", "Subsumed"},
                            {"type", "boolean"},
                            {"description", "True if the old memory is completely subsumed by the new knowledge."}};
  properties["reason"] = {
      {"title", "Reason"}, {"type", "string"}, {"description", "Detailed reasoning for the decision."}};
  support::Value schema = support::Value::object();
  schema["title"] = "SubsumptionResult";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = {"subsumed", "reason"};
  return schema;
}

// Checks run in a fixed order: object, then flag presence and type, then reason presence and type.
// For an answer missing both fields, only the missing flag is reported; invalid_field raises, so
// later lines never see an absent or mistyped field.
SubsumptionResult SubsumptionResult::from_json(const support::Value& answer) {
  if (!answer.is_object()) throw support::ValidationError("SubsumptionResult: input should be an object");
  SubsumptionResult result;
  auto subsumed = answer.find("subsumed");
  if (subsumed == answer.end()) support::invalid_field(RECORD_NAME, "subsumed", "field required");
  if (!subsumed->is_boolean()) support::invalid_field(RECORD_NAME, "subsumed", "input should be a boolean");
  result.subsumed = subsumed->get<bool>();
  auto reason = answer.find("reason");
  if (reason == answer.end()) support::invalid_field(RECORD_NAME, "reason", "field required");
  if (!reason->is_string()) support::invalid_field(RECORD_NAME, "reason", "input should be a text");
  result.reason = reason->get<std::string>();
  return result;
}

// ------------------------------------------------------------------ prompt

std::string _fill_judge_prompt(std::string_view memory_id, std::string_view memory_content,
                               std::string_view new_knowledge) {
  // A placeholder is looked up only where the template has a '{'; the first name that matches at
  // that position wins.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{memory_id}", memory_id}, {"{memory_content}", memory_content}, {"{new_knowledge}", new_knowledge}};
  std::string out;
  // Reserves the template length plus all three values; this is a little more than needed, because
  // the placeholder names themselves are dropped.
  out.reserve(JUDGE_PROMPT.size() + memory_id.size() + memory_content.size() + new_knowledge.size());
  size_t pos = 0;
  // The scan walks the template, never the output, so text inserted from a value is not rescanned;
  // a memory_id of "{memory_content}" stays literal.
  while (pos < JUDGE_PROMPT.size()) {
    bool replaced = false;
    if (JUDGE_PROMPT[pos] == '{') {
      for (const auto& [placeholder, text] : fields) {
        // substr clamps at the end of the template, so a '{' near the end compares a shorter slice
        // instead of reading past it.
        if (JUDGE_PROMPT.substr(pos, placeholder.size()) == placeholder) {
          out += text;
          pos += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // Ordinary characters, and a '{' that starts no known placeholder, are copied one at a time.
    if (!replaced) out += JUDGE_PROMPT[pos++];
  }
  return out;
}

// ------------------------------------------------------------------ operations

runtime::Task<std::pair<bool, std::string>> judge_subsumption(std::string memory_id, std::string memory_content,
                                                              std::string new_knowledge, chat::BaseChatModel* llm) {
  // Built outside the guard, so an error while filling the prompt propagates instead of becoming a
  // false verdict.
  const std::string prompt = _fill_judge_prompt(memory_id, memory_content, new_knowledge);
  std::string error_text;
  // The guard covers the null check, getting the client and the model call; the tests show
  // validation errors from from_json arriving through ainvoke and caught here.
  try {
    if (llm == nullptr) throw std::invalid_argument("llm is required");
    chat::StructuredClient<SubsumptionResult> client = llm->with_structured_output<SubsumptionResult>();
    chat::Messages messages{std::make_shared<chat::HumanMessage>(support::Value(prompt))};
    SubsumptionResult answer = co_await client.ainvoke(std::move(messages));
    co_return std::make_pair(answer.subsumed, std::move(answer.reason));
  } catch (const std::exception& e) {
    // Only std::exception is caught; the cancellation test shows a cancelled model call passing
    // through and ending the caller.
    error_text = e.what();
  }
  logger().warning("Failed to judge subsumption for memory %s: %s", memory_id, error_text);
  // Reached only after a failure, because success returns inside the try. The "Error: " prefix
  // lets the finder log the failure as an ordinary NOT-subsumed reason.
  co_return std::make_pair(false, "Error: " + error_text);
}

runtime::Task<std::vector<std::string>> find_subsumed_memories(MemoryManager* manager, std::string new_knowledge,
                                                               chat::BaseChatModel* llm, int max_candidates) {
  // The length is counted in code points, not bytes: "Café skill" logs 10 chars, not 11.
  logger().info("Starting memory subsumption check for new knowledge snippet (%d chars)",
                static_cast<long long>(support::cp_len(new_knowledge)));
  // Runs after the start line is logged; a null manager raises std::invalid_argument, as the tests
  // show.
  require_manager(manager);
  std::vector<MemoryType> kinds{MemoryType::SEMANTIC, MemoryType::PROCEDURAL};
  // The recorded search has memory_types ["semantic", "procedural"] and limit max_candidates,
  // which defaults to 5.
  std::vector<MemorySearchResult> hits = co_await manager->search(new_knowledge, std::move(kinds), max_candidates);
  std::vector<std::string> subsumed;
  // With no hits, nothing is fetched and the model is never called.
  if (hits.empty()) {
    logger().debug("No candidate memories found for subsumption.");
    co_return subsumed;
  }

  // Hits are handled one after another in search order, and each one is fetched again by ID,
  // including those skipped afterwards; five hits give five get_memory calls.
  for (const MemorySearchResult& hit : hits) {
    MemoryPtr record = co_await manager->get_memory(hit.id);
    // A hit whose memory no longer exists is skipped without a log line.
    if (!record) continue;
    // Memories that apply has already marked are not judged again. A metadata that is not a
    // mapping makes metadata_mapping raise, which ends the whole run.
    if (carries_marker(record->metadata_mapping())) continue;
    // The judge turns ordinary errors into (false, "Error: ..."), so a failed judgement is logged
    // below as NOT subsumed and the loop goes on.
    auto [flag, reason] = co_await judge_subsumption(record->id, record->content, new_knowledge, llm);
    if (flag) {
      // The leading space belongs to the message the tests expect.
      logger().info(" Memory %s subsumed by new knowledge. Reason: %s", record->id, reason);
      subsumed.push_back(record->id);
    } else {
      logger().debug("Memory %s NOT subsumed. Reason: %s", record->id, reason);
    }
  }
  co_return subsumed;
}

runtime::Task<int> apply_subsumption(MemoryManager* manager, std::vector<std::string> memory_ids) {
  require_manager(manager);
  int count = 0;
  for (const std::string& memory_id : memory_ids) {
    // Each ID has its own guard, so a failing write is logged and the next ID still runs; catching
    // only std::exception lets cancellation end the walk.
    try {
      MemoryPtr record = co_await manager->get_memory(memory_id);
      if (!record) continue;
      // Overwrites any earlier "status" value (such as "fresh"); for a deleted kind the mark is
      // set only on the fetched copy and never written.
      record->metadata_mapping()[std::string(SUBSUMED_STATUS_KEY)] = SUBSUMED_STATUS_VALUE;
      if (is_soft_retired(*record)) {
        MemoryUpdate update;
        // Copies the metadata that metadata_mapping just changed, so the stored update carries
        // "status": "subsumed" together with the other keys.
        update.metadata = record->metadata;
        update.status = MemoryStatus::DISABLED;
        co_await manager->update_memory(record->id, std::move(update));
      } else {
        std::vector<std::string> ids{record->id};
        // The scope's primary namespace is passed as the collection; for example
        // "user-42-episodes" with ["epi"].
        co_await manager->delete_memory(record->scope.primary_namespace, std::move(ids));
      }
      // Counted only after the write returns. A missing ID is not counted, while a repeated or
      // already marked ID is written and counted again.
      count += 1;
    } catch (const std::exception& e) {
      logger().error("Failed to apply subsumption to memory %s: %s", memory_id, e.what());
    }
  }
  co_return count;
}

runtime::Task<int> undo_subsumption(MemoryManager* manager, std::vector<std::string> memory_ids) {
  require_manager(manager);
  int count = 0;
  for (const std::string& memory_id : memory_ids) {
    try {
      MemoryPtr record = co_await manager->get_memory(memory_id);
      if (!record) continue;
      support::Value& metadata = record->metadata_mapping();
      // An unmarked memory is neither written nor counted.
      if (!carries_marker(metadata)) continue;
      // Removes the key rather than restoring an old value, so a "status" of "fresh" overwritten
      // by apply is lost.
      metadata.erase(std::string(SUBSUMED_STATUS_KEY));
      // For any other kind, the marker is erased only on the fetched copy; nothing is written and
      // nothing is counted.
      if (!is_soft_retired(*record)) continue;
      MemoryUpdate update;
      update.metadata = record->metadata;
      // Set to ACTIVE whatever the status was before apply.
      update.status = MemoryStatus::ACTIVE;
      co_await manager->update_memory(record->id, std::move(update));
      count += 1;
    } catch (const std::exception& e) {
      logger().error("Failed to undo subsumption for memory %s: %s", memory_id, e.what());
    }
  }
  co_return count;
}

}  // namespace orvo_agent_harness::toolkits::memory::strategies
