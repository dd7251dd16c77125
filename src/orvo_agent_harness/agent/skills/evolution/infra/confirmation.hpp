// Batch evolution confirmation: one chat-model call confirms or rejects many
// skill-evolution candidates, each with a reason and a confidence.
//
// The candidates go to the model in one prompt; its JSON answer (fenced or
// bare, read leniently) is matched to the candidates by "skill_id". A failed
// model call or an unusable answer turns into rejections, so the caller
// always gets one result per candidate, in candidate order. Only a malformed
// candidate list and cancellation reach the caller as errors.
//
// [INPUT]
// - chat::BaseChatModel (POS: the host's chat model client)
// - chat::HumanMessage (POS: the host's user message kind)
//
// [OUTPUT]
// - BatchEvolutionConfirmer: confirms many evolution candidates in one model call
// - ConfirmationResult: the verdict on one candidate
//
// [POS]
// The evolution side's gate before evolution work is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {

// The verdict on one candidate; all four fields are given at construction.
struct ConfirmationResult {
  std::string skill_id;  // the candidate's "skill_id" (its text form), never the model's
  bool confirmed;        // true when the model confirmed the evolution
  std::string reason;    // the model's reason, or a fixed text of the confirmer
  double confidence;     // the model's confidence, unclamped
  bool operator==(const ConfirmationResult&) const = default;
};

// Asks a chat model about many candidates at once. Keeps only the client;
// concurrent calls share nothing else. Logs under
// "orvo_agent_harness.agent.skills.evolution.infra.confirmation".
//
// A candidate is a JSON object with the required keys "skill_id",
// "skill_name", "proposed_type" and "proposed_direction", and optionally
// "recent_metrics" (shown when set) and "skill_content_summary" (not read).
class BatchEvolutionConfirmer {
 public:
  // Keeps `llm` (not owned, not examined; it must outlive every call). A
  // null client makes every confirmation end in the default rejections.
  explicit BatchEvolutionConfirmer(chat::BaseChatModel* llm) : _llm(llm) {}

  // One result per candidate, in candidate order; [] for a null or empty
  // `candidates`, without a model call. `candidates` is a JSON array of
  // candidate objects. An answer's "confirmed" given as text confirms only
  // when it reads "true", "yes" or "1" (any case, white space around).
  // Raises, before any model call and without logging: support::TypeError
  // when `candidates` is no array or a candidate no object,
  // support::ValidationError (what() is the quoted key, e.g. "'skill_name'")
  // when a required key is missing. Every later failure (the model call, a reply whose content is no
  // text, an unusable answer) is logged and gives the default rejections;
  // cancellation passes through unlogged.
  runtime::Task<std::vector<ConfirmationResult>> batch_confirm_evolution(support::Value candidates,
                                                                         std::string trigger_context);

  // The prompt for `candidates` (a JSON array) and `trigger_context`.
  // Raises as batch_confirm_evolution does for malformed candidates.
  std::string _build_batch_prompt(const support::Value& candidates, std::string_view trigger_context) const;

  // The JSON object in a model reply: the first ```-fenced block (tag "json"
  // optional), else the span from the first "{" to the last "}", else the
  // whole text. Absent, with a warning, when that text does not parse
  // (followed by a debug line with its first 500 characters) or parses to
  // something other than an object.
  static std::optional<support::Value> _extract_json(std::string_view text);

  // For each candidate in order: its "skill_id", not confirmed, reason
  // "Batch confirmation failed", confidence 0.0. Reads only "skill_id";
  // raises as above when a candidate lacks it.
  static std::vector<ConfirmationResult> _default_rejections(const support::Value& candidates);

 private:
  chat::BaseChatModel* _llm;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
