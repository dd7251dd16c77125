// The squeeze processor. Old tool output is most of a long agent
// conversation; compacting it before the model call keeps the conversation
// inside the window. Compaction rewrites the history and so breaks the
// provider's prompt cache, which is why the decision defers while the cache
// is hot and stops after runs that saved too little.
//
// Takes BaseProcessor and ProcessorContext from the pipeline base, and from
// the host: the token estimator, the context budget, the configuration
// record and the callback types, the compactor and the smart fallback, the
// task metrics, the cache-break detector, the pre-compact context and the
// logger factory.
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "orvo_agent_harness/agent/context_management/infra/context_budget.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/compactor.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/smart_fallback.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/task_metrics.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/clock.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

// Name passed to the agent logger factory. logger() keeps the returned reference in a
// function-local static, so the lookup happens once, on first use.
constexpr std::string_view LOGGER_NAME =
    "orvo_agent_harness.agent.context_management.pipeline.processors.squeeze_processor";
// Passed with the current turn count to the budget's dynamic threshold calculation.
constexpr std::int64_t ESTIMATED_REMAINING_TURNS = 10;
// Share of the window at or above which the hot-cache rule never defers.
constexpr double HOT_CACHE_LIMIT_RATIO = 0.9;
// Share of the window from which the smart fallback runs, and its target.
constexpr double SMART_FALLBACK_TRIGGER_RATIO = 0.95;
// Example: with a 200000-token window, the fallback runs when compaction leaves 190000 tokens or
// more, and it aims at 180000.
constexpr double SMART_FALLBACK_TARGET_RATIO = 0.9;
// Floor for the eco reduction: the std::max in process keeps eco mode from ever going below 2
// recent calls.
constexpr std::int64_t ECO_MIN_KEEP_RECENT_CALLS = 2;
// A tool message whose text starts with this prefix counts as already compacted, both for
// _is_compressed and for the boundary search.
constexpr std::string_view COMPACTED_PREFIX = "COMPACTED:";

support::Logger& logger() {
  static support::Logger& module_logger = utils::get_agent_logger(LOGGER_NAME);
  return module_logger;
}

// The chat id when it is a non-empty text.
const std::string* usable_chat_id(const ProcessorContext& context) {
  // An empty chat id is treated as absent, so no task metrics are read or written for it.
  if (context.chat_id && !context.chat_id->empty()) return &*context.chat_id;
  return nullptr;
}

// metadata[key], or null when the metadata is not an object or lacks it.
const support::Value* metadata_value(const ProcessorContext& context, std::string_view key) {
  // When metadata is not an object, lookups give null instead of failing, so a malformed metadata
  // value reads as "nothing set".
  const support::Value& metadata = context.metadata;
  if (!metadata.is_object()) return nullptr;
  auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &*found;
}

// The value under `key` of the compression intent, or null.
const support::Value* intent_value(const ProcessorContext& context, std::string_view key) {
  // The intent is used only when it is an object; any other shape gives null for every key.
  const support::Value* intent = metadata_value(context, "compression_intent");
  if (intent == nullptr || !intent->is_object()) return nullptr;
  auto found = intent->find(key);
  return found == intent->end() ? nullptr : &*found;
}

// The strings under `key` of the compression intent. Non-string and empty items are skipped,
// duplicates collapse in the set, and an absent or non-array value gives an empty set.
std::set<std::string> extract_text_set(const ProcessorContext& context, std::string_view key) {
  std::set<std::string> result;
  const support::Value* items = intent_value(context, key);
  if (items == nullptr || !items->is_array()) return result;
  for (const support::Value& item : *items) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) result.insert(item.get<std::string>());
  }
  return result;
}

// Requires exactly two values and returns them unchanged. Any other count raises
// std::invalid_argument with the usual text for unpacking two values.
std::vector<std::int64_t> checked_pair(std::vector<std::int64_t> items) {
  if (items.size() > 2) throw std::invalid_argument("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    throw std::invalid_argument("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  }
  return items;
}

// metadata "compression_count" plus one, as the host's `+ 1` gives it: 0 + 1
// when absent, an integer (a flag counts as 0 or 1) gives an integer and a
// real number a real number (2.0 gives 3.0). Anything else raises
// support::TypeError with the host's text.
support::Value next_compression_count(const ProcessorContext& context) {
  const support::Value* previous = metadata_value(context, "compression_count");
  if (previous == nullptr) return 1;
  // Booleans are checked before the numeric cases: true gives 2 and false gives 1.
  if (previous->is_boolean()) return std::int64_t{previous->get<bool>() ? 2 : 1};
  if (previous->is_number_float()) return previous->get<double>() + 1.0;
  if (previous->is_number_integer()) return previous->get<std::int64_t>() + 1;
  // Strings and arrays get the "can only concatenate" text; any other stored type, such as null or
  // an object, gets the "unsupported operand" text.
  const std::string type = support::py_type_name(*previous);
  if (previous->is_string() || previous->is_array()) {
    throw support::TypeError("can only concatenate " + type + " (not \"int\") to " + type);
  }
  throw support::TypeError("unsupported operand type(s) for +: '" + type + "' and 'int'");
}

// The budget of `messages`, whose estimate `tokens` the caller has just
// made.
std::shared_ptr<infra::ContextBudget> budget_for(const chat::Messages& messages, const infra::ContextConfig& config,
                                                 std::int64_t tokens) {
  // Reuses the caller's estimate so that the messages are not estimated twice. A null budget
  // becomes a TypeError rather than a null dereference.
  auto budget = infra::calculate_context_budget(messages, config, tokens);
  if (budget == nullptr) throw support::TypeError("calculate_context_budget gave no budget");
  return budget;
}

}  // namespace

// The three callbacks are moved in. config is built by an immediately invoked lambda from the five
// numeric arguments, and its other fields keep their defaults.
SqueezeProcessor::SqueezeProcessor(std::optional<std::int64_t> max_context_tokens,
                                   std::int64_t tool_result_evict_threshold, std::int64_t compress_min_save, std::int64_t compress_batch_rounds,
                                   std::int64_t keep_recent_calls,
                                   infra::ContextCompressOffloadCallback on_compress_offload,
                                   infra::ContextCompressEvictionCallback on_compress_eviction,
                                   infra::ContextSnapshotCallback on_context_snapshot)
    : _on_compress_offload(std::move(on_compress_offload)),
      _on_compress_eviction(std::move(on_compress_eviction)),
      _on_context_snapshot(std::move(on_context_snapshot)),
      config([&] {
        infra::ContextConfig built;
        built.max_context_tokens = max_context_tokens;
        built.tool_result_evict_threshold = tool_result_evict_threshold;
        built.compress_min_save = compress_min_save;
        built.compress_batch_rounds = compress_batch_rounds;
        built.keep_recent_calls = keep_recent_calls;
        return built;
      }()) {}

// The name "compress".
std::string SqueezeProcessor::name() const { return "compress"; }

// Eco mode follows metadata "eco_mode" as judged by support::is_set; when the key is absent or the
// metadata is not an object, that call receives null.
bool SqueezeProcessor::_is_eco_mode(const ProcessorContext& context) const {
  return support::is_set(metadata_value(context, "eco_mode"));
}

// Never defers at or above 90% of the effective window. Below that, it defers only when
// last_activity_time is a number less than HOT_CACHE_WINDOW_SECONDS in the past. Example: with a
// 200000 window, 185000 tokens is at least 180000, so it returns false whatever the activity time.
bool SqueezeProcessor::_should_bypass_for_hot_cache(const ProcessorContext& context,
                                                    std::int64_t current_tokens) const {
  const auto window = static_cast<double>(infra::effective_window(config));
  if (static_cast<double>(current_tokens) >= window * HOT_CACHE_LIMIT_RATIO) return false;
  const support::Value* last_active = metadata_value(context, "last_activity_time");
  if (last_active == nullptr || !last_active->is_number()) return false;
  const double age = runtime::wall_time() - last_active->get<double>();
  return age < HOT_CACHE_WINDOW_SECONDS;
}

// The checks run in order: the dynamic threshold, then anti-thrashing, then the hot-cache
// deferral; only a context that passes all three triggers compaction.
runtime::Task<bool> SqueezeProcessor::should_process(ContextPtr context) {
  const std::int64_t total_tokens = utils::estimate_messages_tokens(context->messages);
  const bool eco_mode = _is_eco_mode(*context);
  // The turn count is the number of user ("human") messages; null entries are skipped.
  const auto turn_count = static_cast<std::int64_t>(
      std::count_if(context->messages.begin(), context->messages.end(),
                    [](const chat::MessagePtr& message) { return message != nullptr && message->type() == "human"; }));

  auto budget = budget_for(context->messages, config, total_tokens);
  // Of the two thresholds the budget returns, only the first is used as the compaction threshold.
  std::int64_t dynamic_threshold =
      checked_pair(budget->calculate_dynamic_thresholds(turn_count, ESTIMATED_REMAINING_TURNS))[0];
  if (eco_mode) {
    // Eco mode scales the threshold by ECO_THRESHOLD_FACTOR; the cast truncates toward zero.
    dynamic_threshold = static_cast<std::int64_t>(static_cast<double>(dynamic_threshold) * ECO_THRESHOLD_FACTOR);
  }
  // Logged only when the dynamic value differs from the configured compress_threshold.
  if (dynamic_threshold != config.compress_threshold) {
    logger().info("Dynamic threshold: %d -> %d%s (turns=%d, tokens=%d)", config.compress_threshold,
                  dynamic_threshold, eco_mode ? " [Eco]" : "", turn_count, total_tokens);
  }
  // Below the threshold it returns false at once: no metrics are read and no metadata is written.
  if (total_tokens < dynamic_threshold) co_return false;

  const std::int64_t window = infra::effective_window(config);
  // The streak stays 0 without a usable chat id or task metrics, so anti-thrashing only ever
  // applies to chats that have metrics.
  std::int64_t streak = 0;
  if (const std::string* chat_id = usable_chat_id(*context)) {
    if (auto metrics = tracking::get_task_metrics(*chat_id)) streak = metrics->compression_ineffective_streak;
  }
  // At the streak limit the run is skipped, unless the tokens reach SAFETY_NET_RATIO of the
  // window, in which case it goes on with a warning.
  if (streak >= ANTI_THRASHING_STREAK_LIMIT) {
    if (static_cast<double>(total_tokens) < static_cast<double>(window) * SAFETY_NET_RATIO) {
      logger().info("[Compress] Anti-thrashing: skipping (streak=%d, tokens=%d < 90%% hard limit)", streak,
                    total_tokens);
      co_return false;
    }
    logger().warning("[Compress] Anti-thrashing overridden by 90%% safety net (streak=%d, tokens=%d)", streak,
                     total_tokens);
  }

  // The hot-cache deferral records compaction_debt_pending both in the context metadata and, when
  // present, in the chat's task metrics, then declines this turn.
  if (_should_bypass_for_hot_cache(*context, total_tokens)) {
    logger().info("[Compress] Hot cache bypass (tokens=%d), marking compaction_debt_pending", total_tokens);
    context->metadata["compaction_debt_pending"] = true;
    if (const std::string* chat_id = usable_chat_id(*context)) {
      if (auto metrics = tracking::get_task_metrics(*chat_id)) metrics->compaction_debt_pending = true;
    }
    co_return false;
  }

  // Example ratio: 150000 tokens in a 200000 window logs 75.0%.
  logger().info("[Compress] triggered: tokens=%d, threshold=%d, max_window=%d, ratio=%.1f%%", total_tokens,
                dynamic_threshold, window,
                100.0 * static_cast<double>(total_tokens) / static_cast<double>(window));
  co_return true;
}

runtime::Task<ContextPtr> SqueezeProcessor::process(ContextPtr context) {
  // A skip for cache preservation returns the same context before anything is estimated or
  // written.
  if (_skip_for_cache_preservation(*context, logger(), "[Compress]")) co_return context;

  // The run's count is known before anything changes, so a stored count that
  // cannot be raised stops the run with the context as it was.
  const support::Value compression_count = next_compression_count(*context);

  // The starting estimate feeds the budget, the savings ratio and the final log line.
  const std::int64_t original_tokens = utils::estimate_messages_tokens(context->messages);
  auto budget = budget_for(context->messages, config, original_tokens);
  const std::int64_t dynamic_min_save = budget->get_dynamic_compress_min_save();
  if (dynamic_min_save != config.compress_min_save) {
    // A budget without remaining_ratio is logged as 100% remaining.
    const double remaining_ratio = budget->remaining_ratio.value_or(1.0);
    logger().info("Dynamic compress_min_save: %d -> %d (remaining %.1f%%)", config.compress_min_save,
                  dynamic_min_save, 100.0 * remaining_ratio);
  }

  // The snapshot, when a callback is set, is taken before compaction, so it records the messages
  // as they were. Only std::exception failures are caught here and logged as a warning, and a path
  // is stored in metadata only when it is non-empty.
  if (_on_context_snapshot) {
    try {
      auto snapshot = _on_context_snapshot(context->messages, context->chat_id, context->user_id);
      std::optional<std::string> path = co_await std::move(snapshot);
      if (path && !path->empty()) {
        context->metadata["context_snapshot_path"] = *path;
        logger().info("[ContextSnapshot] saved to %s", *path);
      }
    } catch (const std::exception& error) {
      logger().warning("Context snapshot failed (non-blocking): %s", error.what());
    }
  }

  // A copy of the configuration, so the eco reduction of keep_recent_calls affects only this run
  // and never the stored config.
  infra::ContextConfig effective_config = config;
  if (_is_eco_mode(*context)) {
    const std::int64_t eco_keep =
        std::max(ECO_MIN_KEEP_RECENT_CALLS, config.keep_recent_calls - ECO_KEEP_RECENT_REDUCTION);
    effective_config.keep_recent_calls = eco_keep;
    logger().info("[Eco] keep_recent_calls: %d -> %d", config.keep_recent_calls, eco_keep);
  }

  strategies::CompressOptions options;
  options.dynamic_min_save = dynamic_min_save;
  options.config = effective_config;
  options.on_compress_offload = _on_compress_offload;
  options.on_compress_eviction = _on_compress_eviction;
  options.chat_id = context->chat_id;
  options.user_id = context->user_id;
  options.failed_tool_call_ids = _extract_failed_tool_call_ids(*context);
  options.focus_files = _extract_focus_files(*context);
  options.focus_modules = _extract_focus_modules(*context);
  options.user_goal_hint = _extract_user_goal_hint(*context);
  strategies::CompressResult compressed =
      co_await strategies::compress_messages_async(context->messages, std::move(options));
  // The compactor's result pairs the new message list with the tokens it reports as saved.
  context->messages = std::move(compressed.first);
  std::int64_t saved = compressed.second;

  const std::int64_t window = infra::effective_window(config);
  const std::int64_t after_compress_tokens = utils::estimate_messages_tokens(context->messages);
  // If compaction still leaves the context at 95% of the window or more, the smart fallback trims
  // toward 90%, and its reported saving is added to the total.
  if (static_cast<double>(after_compress_tokens) >= static_cast<double>(window) * SMART_FALLBACK_TRIGGER_RATIO) {
    logger().warning("Still at %d tokens after compression, applying smart fallback", after_compress_tokens);
    const auto max_tokens = static_cast<std::int64_t>(static_cast<double>(window) * SMART_FALLBACK_TARGET_RATIO);
    std::pair<chat::Messages, std::int64_t> fallback =
        co_await strategies::apply_smart_fallback(context->messages, max_tokens);
    context->messages = std::move(fallback.first);
    saved += fallback.second;
  }

  // tokens_saved accumulates the savings reported by the compactor and the fallback, not the
  // difference between the two estimates.
  context->tokens_saved += saved;
  const std::int64_t new_tokens = utils::estimate_messages_tokens(context->messages);
  // The saving as a share of the original total; with 0 original tokens it is 0, so there is no
  // division by zero. Example: 30000 saved out of 150000 gives 0.2, logged as 20.0%.
  const double savings =
      original_tokens > 0 ? static_cast<double>(saved) / static_cast<double>(original_tokens) : 0.0;

  // Computed on the list as compaction left it, before the pre-compact step at the end runs.
  const std::int64_t boundary_idx = _find_compress_boundary(context->messages);
  // Written only when an uncompacted tool message exists; otherwise any earlier stored boundary
  // stays as it was.
  if (boundary_idx >= 0) context->metadata["last_compress_boundary_index"] = boundary_idx;

  // Written only after compaction finished, using the count computed before any change.
  context->metadata["compression_count"] = compression_count;

  logger().info("[Compress] done | saved: %d tokens (%d -> %d, %.1f%%) | boundary: #%s | count: %d", saved,
                original_tokens, new_tokens, 100.0 * savings,
                boundary_idx >= 0 ? std::to_string(boundary_idx) : std::string("N/A"), compression_count);

  // The streak resets when the savings reach EFFECTIVE_SAVINGS_THRESHOLD and grows by one
  // otherwise. should_process reads it for anti-thrashing, and it is also copied into metadata.
  if (const std::string* chat_id = usable_chat_id(*context)) {
    if (auto metrics = tracking::get_task_metrics(*chat_id)) {
      if (savings >= EFFECTIVE_SAVINGS_THRESHOLD) {
        metrics->compression_ineffective_streak = 0;
      } else {
        metrics->compression_ineffective_streak += 1;
      }
      context->metadata["compression_ineffective_streak"] = metrics->compression_ineffective_streak;
    }
  }

  // The cache-break detector is told about the compaction only when one is set.
  if (auto detector = infra::get_cache_break_detector()) detector->notify_compaction();

  // The pre-compact context is applied last, to the list that compaction and the fallback
  // produced.
  context->messages = strategies::apply_pre_compact_after_protected_head(context->messages, *context);
  co_return context;
}

// The boundary is the newest tool message not yet compacted: the newest tool
// result that compaction left intact, not the newest compacted one.
std::int64_t SqueezeProcessor::_find_compress_boundary(const chat::Messages& messages) const {
  // A signed index, so the loop ends at -1 and an empty list gives -1 with no unsigned wraparound.
  for (auto i = static_cast<std::int64_t>(messages.size()) - 1; i >= 0; --i) {
    const chat::MessagePtr& message = messages[static_cast<std::size_t>(i)];
    if (message != nullptr && message->type() == "tool" && !_is_compressed(message)) return i;
  }
  return -1;
}

// Null counts as not compacted. Non-string content is first turned into text by support::py_str,
// and the rfind at position 0 tests whether that text starts with the prefix.
bool SqueezeProcessor::_is_compressed(const chat::MessagePtr& tool_msg) const {
  if (tool_msg == nullptr) return false;
  const support::Value& content = tool_msg->content;
  const std::string text = content.is_string() ? content.get<std::string>() : support::py_str(content);
  return text.rfind(COMPACTED_PREFIX, 0) == 0;
}

// The failed tool call ids of the compression intent, as a set of non-empty strings.
std::set<std::string> _extract_failed_tool_call_ids(const ProcessorContext& context) {
  return extract_text_set(context, "failed_tool_call_ids");
}

// The focus files of the compression intent, collected the same way.
std::set<std::string> _extract_focus_files(const ProcessorContext& context) {
  return extract_text_set(context, "focus_files");
}

// The focus modules of the compression intent, collected the same way.
std::set<std::string> _extract_focus_modules(const ProcessorContext& context) {
  return extract_text_set(context, "focus_modules");
}

// The goal hint with surrounding white space stripped; an absent or non-string hint gives an empty
// text.
std::string _extract_user_goal_hint(const ProcessorContext& context) {
  const support::Value* hint = intent_value(context, "user_goal_hint");
  if (hint == nullptr || !hint->is_string()) return "";
  return support::py_strip(hint->get_ref<const std::string&>());
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
