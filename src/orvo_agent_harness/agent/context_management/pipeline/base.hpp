// The record that travels along the context pipeline, and the abstract
// processor every context processor derives from.
//
// Before each model call the host builds one ProcessorContext and runs the
// processors over it in pipeline order (reasoning scrubber, media gate,
// squeeze, session notes, recap, explicit cache marking): for each one it
// awaits `should_process` and, only when that answers true, awaits `process`
// and goes on with the context it gives back. Every processor edits the same
// context in place and gives that same object back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/messages.hpp"
#include "chat/model.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace support {
class Logger;
}  // namespace support

namespace orvo_agent_harness::agent::context_management::pipeline {

// One pipeline run's state: a plain mutable record, built by field name, e.g.
//   ProcessorContext{.messages = msgs, .user_query = "fix the build"}.
// `messages` and `user_query` must be given (they have no default member
// initialiser, so leaving one out draws -Wmissing-field-initializers); every
// other field may keep its default. Each context starts with its own empty `merged_context`,
// `operations` and `metadata`: no two contexts share a container.
struct ProcessorContext {
  // The conversation that will be sent to the model. Processors may change
  // message objects in place or put a new list here.
  chat::Messages messages;
  // The user's query (carried for the host; no processor reads it).
  std::string user_query;
  std::optional<std::string> user_id = std::nullopt;
  std::optional<std::string> chat_id = std::nullopt;
  // Model client for processors that need a model; may be null.
  std::shared_ptr<chat::BaseChatModel> llm = nullptr;
  // Lighter model for archive summaries; a processor that prefers it falls
  // back to `llm` when this is null.
  std::shared_ptr<chat::BaseChatModel> summarizer_llm = nullptr;
  // True when the run resumes from an interrupt.
  bool is_resume = false;
  // The agent's merged context (an object; carries "hitl_session_active").
  support::Value merged_context = support::Value::object();
  // Running total of the tokens the processors estimate they saved.
  std::int64_t tokens_saved = 0;
  // Labels of operations performed (carried for the host).
  std::vector<std::string> operations = {};
  // Values shared between the processors and the pipeline's caller (an
  // object; its keys belong to the processors that read and write them).
  support::Value metadata = support::Value::object();
  // The summary a summarizing processor produced, for the caller to persist.
  std::optional<infra::StructuredSummary> structured_summary = std::nullopt;
  // Identifier of the last message the summary covers.
  std::optional<std::string> last_summarized_message_id = std::nullopt;
};

using ContextPtr = std::shared_ptr<ProcessorContext>;

// The abstract context processor. It holds no state; one instance may serve
// any number of runs, one at a time per context. A processor must outlive
// the tasks its operations hand out.
class BaseProcessor {
 public:
  virtual ~BaseProcessor();

  // The processor's name, for logs and debugging.
  virtual std::string name() const = 0;

  // The prompt-cache preservation check: true (leave the history untouched)
  // when `context.is_resume` is true, without reading `merged_context`;
  // otherwise whether `merged_context["hitl_session_active"]` counts as set
  // (an absent key counts as not set). No side effects, no log.
  // Raises support::TypeError when it has to read `merged_context` and that
  // is not an object (e.g. null).
  bool _should_skip_for_cache_preservation(const ProcessorContext& context) const;

  // Whether `process` is to run for this context.
  virtual runtime::Task<bool> should_process(ContextPtr context) = 0;

  // Performs the transformation, as a rule in place, and gives back the
  // processed context (normally the very same object).
  virtual runtime::Task<ContextPtr> process(ContextPtr context) = 0;

 protected:
  // The preservation check as the processors that rewrite the history run
  // it first: when _should_skip_for_cache_preservation holds, logs at info
  // on `logger` "<tag> Skipped for Prompt Cache preservation (is_resume=
  // <True|False>, hitl_session_active=<the value, None when absent>)" and
  // answers true (the caller then gives the context back unchanged);
  // otherwise answers false without a log line. Raises as the check does.
  bool _skip_for_cache_preservation(const ProcessorContext& context, support::Logger& logger,
                                    std::string_view tag) const;

  BaseProcessor() = default;
  BaseProcessor(const BaseProcessor&) = default;
  BaseProcessor& operator=(const BaseProcessor&) = default;
};

}  // namespace orvo_agent_harness::agent::context_management::pipeline
