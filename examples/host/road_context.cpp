// The context road: the host builds a ProcessorContext for one model call
// and runs each processor in the pipeline's order (should_process, then
// process, then the context it returns).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "context_pipeline.hpp"
#include "conversation.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_marker_checker.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"
#include "roads.hpp"
#include "runtime/event_loop.hpp"
#include "support/text.hpp"

namespace orvo_host {
namespace {

constexpr std::int64_t kWindowTokens = 16000;
// What the deterministic summary says when no user message was left.
constexpr const char* kNoGoal = "[Unable to extract goal]";

// The summary's goal as one line: what the run was asked to do.
std::string one_line(const std::string& text, std::size_t max_chars) {
  std::string flat;
  for (const std::string& word : support::py_split(text)) {
    if (!flat.empty()) flat += ' ';
    flat += word;
  }
  return support::cp_len(flat) > max_chars ? support::cp_prefix(flat, max_chars) + "\u2026" : flat;
}

// One model call's pipeline over one recorded run; false when the summary
// lost the run's goal.
bool run_one_conversation(const std::filesystem::path& file) {
  auto context = std::make_shared<pipeline::ProcessorContext>(pipeline::ProcessorContext{
      .messages = to_chat_messages(load_conversation_file(file.string())),
      .user_query = "Fix the failing test",
  });
  add_provider_fields(context->messages);
  context->metadata["supports_vision"] = false;
  context->metadata["model_name"] = "gpt-4o-mini";

  // The user asked for a fresh start: the recap replaces the old turns by
  // a summary. No model client is configured, so it is the deterministic one.
  context->metadata["force_proactive_reset"] = true;

  // A small window, so that the recorded runs need compaction.
  orvo_agent_harness::agent::context_management::infra::ContextConfig window;
  window.max_context_tokens = kWindowTokens;
  std::vector<std::shared_ptr<pipeline::BaseProcessor>> processors = {
      std::make_shared<pipeline::processors::ThinkingBlockCleaner>(),
      std::make_shared<pipeline::processors::MediaGateProcessor>(),
      std::make_shared<pipeline::processors::SqueezeProcessor>(kWindowTokens),
      std::make_shared<pipeline::processors::RecapProcessor>(window),
  };
  const size_t before = context->messages.size();
  runtime::EventLoop loop;
  auto result = loop.run_until_complete(run_pipeline(processors, context));
  std::printf("%s: %zu -> %zu messages, %lld tokens saved\n", file.filename().string().c_str(), before,
              result->messages.size(), static_cast<long long>(result->tokens_saved));
  if (!result->structured_summary) {
    std::printf("FAILED %s: no summary\n", file.string().c_str());
    return false;
  }
  const auto& summary = *result->structured_summary;
  std::printf("summary goal: %s\n", one_line(summary.user_goal, 240).c_str());
  std::printf("completed actions: %zu", summary.completed_actions.size());
  if (!summary.completed_actions.empty()) std::printf(", first: %s", summary.completed_actions.front().c_str());
  std::printf("\n");

  // The host's explicit cache marking: a breakpoint every tenth message and
  // on the newest one, checked against the provider's limits.
  std::vector<int> candidates;
  const int count = static_cast<int>(result->messages.size());
  for (int i = 0; i < count; i += 10) candidates.push_back(i);
  candidates.push_back(count - 1);
  const auto breakpoints = pipeline::processors::validate_breakpoints(candidates, result->messages, 4, 4);
  std::printf("cache breakpoints:");
  for (int index : breakpoints) std::printf(" %d", index);
  std::printf("\n");

  if (summary.user_goal.find(kNoGoal) != std::string::npos) {
    std::printf("FAILED %s: the summary lost the run's goal\n", file.string().c_str());
    return false;
  }
  return true;
}

}  // namespace

bool run_context_road(const std::string& data_dir) {
  std::printf("== context road: the processors before a model call\n");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  bool ok = !files.empty();
  for (const auto& file : files) {
    try {
      ok = run_one_conversation(file) && ok;
    } catch (const std::exception& error) {
      std::printf("FAILED %s: %s\n", file.string().c_str(), error.what());
      ok = false;
    }
  }
  return ok;
}

}  // namespace orvo_host
