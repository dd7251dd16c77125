// The squeeze processor: the compress stage of the context pipeline. It runs
// after the filter stage and before the session notes and recap stages, and
// shrinks the history by having the host's compactor replace old tool output
// by short "COMPACTED:" records.
//
// The decision (`should_process`) compares an estimate of the whole
// conversation with the dynamic threshold of the host's context budget:
//   - eco mode (metadata "eco_mode" set) lowers the threshold by a factor;
//   - anti-thrashing: after ANTI_THRASHING_STREAK_LIMIT ineffective runs in
//     a row (the host's task metrics) it skips, unless the conversation has
//     reached SAFETY_NET_RATIO of the window;
//   - hot cache: while the last model activity (metadata
//     "last_activity_time") lies less than HOT_CACHE_WINDOW_SECONDS in the
//     past and the conversation is below 90% of the window, it defers and
//     leaves "compaction_debt_pending" in the metadata and the task metrics.
// The run (`process`) takes a snapshot through the host's callback, compacts
// with the user's compression intent, applies the host's smart fallback when
// the list is still near the window, and keeps its bookkeeping in the
// metadata ("context_snapshot_path", "last_compress_boundary_index",
// "compression_count", "compression_ineffective_streak").
// The effective window is the configuration's `max_context_tokens`, or
// 128000 tokens when that is unset or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

class SqueezeProcessor : public BaseProcessor {
 public:
  // How many fewer recent tool calls eco mode keeps (never fewer than 2).
  static constexpr std::int64_t ECO_KEEP_RECENT_REDUCTION = 2;
  // Eco mode's factor on the dynamic threshold.
  static constexpr double ECO_THRESHOLD_FACTOR = 0.8;
  // Seconds since the last model activity during which the cache is hot.
  static constexpr double HOT_CACHE_WINDOW_SECONDS = 300.0;
  // Ineffective runs in a row from which compaction is skipped.
  static constexpr std::int64_t ANTI_THRASHING_STREAK_LIMIT = 2;
  // Share of the starting estimate a run must save to count as effective.
  static constexpr double EFFECTIVE_SAVINGS_THRESHOLD = 0.1;
  // Share of the window from which anti-thrashing no longer skips.
  static constexpr double SAFETY_NET_RATIO = 0.9;

  // Stores the callbacks and builds `config` from the five numbers; every
  // other configuration field keeps the host's default. Validates nothing.
  // A `max_context_tokens` of nullopt (or 0) leaves the window unconfigured:
  // every rule then uses 128000 tokens.
  explicit SqueezeProcessor(std::optional<std::int64_t> max_context_tokens = 128000,
                            std::int64_t tool_result_evict_threshold = 5000,
                            std::int64_t compress_min_save = 3000, std::int64_t compress_batch_rounds = 5,
                            std::int64_t keep_recent_calls = 5,
                            infra::ContextCompressOffloadCallback on_compress_offload = {},
                            infra::ContextCompressEvictionCallback on_compress_eviction = {},
                            infra::ContextSnapshotCallback on_context_snapshot = {});

  // "compress".
  std::string name() const override;

  // Whether metadata "eco_mode" counts as set (false when absent).
  bool _is_eco_mode(const ProcessorContext& context) const;

  // Whether to defer for a hot prompt cache: false at or above 90% of the
  // window, false when metadata "last_activity_time" is not a number (a
  // boolean is not one), else whether now (runtime::wall_time) minus that
  // time is below HOT_CACHE_WINDOW_SECONDS (a future time counts as hot).
  bool _should_bypass_for_hot_cache(const ProcessorContext& context, std::int64_t current_tokens) const;

  // The decision described above; never suspends and catches nothing:
  // errors of the estimator, the budget and the task metrics propagate, and
  // a threshold result that does not hold exactly two items raises
  // std::invalid_argument ("too many values to unpack (expected 2)" /
  // "not enough values to unpack (expected 2, got N)"). Logs the dynamic
  // threshold when it differs from `compress_threshold`, the anti-thrashing
  // skip or override, the hot-cache deferral and the trigger.
  runtime::Task<bool> should_process(ContextPtr context) override;

  // One compaction run (see the file comment). Leaves the context untouched
  // when the cache-preservation check holds (logs the skip line). The
  // snapshot callback's ordinary errors are logged at warning level and the
  // run goes on; every other error propagates, and each step changes the
  // context only once it completed (a failed or cancelled compactor leaves
  // the messages untouched). Metadata "compression_count" is raised by one
  // as the host's `+ 1` does (an integer stays an integer, 2.0 gives 3.0);
  // when it is not a number the run raises support::TypeError before it
  // changes the context.
  runtime::Task<ContextPtr> process(ContextPtr context) override;

  // Index of the newest tool message that is not compacted, or -1: the
  // newest tool result the compaction left intact, not the newest compacted
  // one.
  std::int64_t _find_compress_boundary(const chat::Messages& messages) const;

  // Whether the message's content, as text (a text as it is, anything else
  // by its printed form), begins with "COMPACTED:". False for null.
  bool _is_compressed(const chat::MessagePtr& tool_msg) const;

  const infra::ContextCompressOffloadCallback _on_compress_offload;
  const infra::ContextCompressEvictionCallback _on_compress_eviction;
  const infra::ContextSnapshotCallback _on_context_snapshot;
  const infra::ContextConfig config;
};

// The compression intent's readers: metadata "compression_intent", when it
// is an object, read under "failed_tool_call_ids", "focus_files",
// "focus_modules": when that value is a list, the set of its items that are
// non-empty texts (taken as they are; other items dropped). Any other shape
// gives the empty set. No side effects, never throws.
std::set<std::string> _extract_failed_tool_call_ids(const ProcessorContext& context);
std::set<std::string> _extract_focus_files(const ProcessorContext& context);
std::set<std::string> _extract_focus_modules(const ProcessorContext& context);

// The intent's "user_goal_hint" with white space removed at both ends when it
// is a text inside an object intent; the empty text otherwise. Never throws.
std::string _extract_user_goal_hint(const ProcessorContext& context);

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
