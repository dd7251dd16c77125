// Checks of explicit prompt-cache breakpoints against the provider's limits.
//
// A breakpoint is a 0-based index into the message list of one model call:
// the message at which the host's explicit cache marking sets the provider's
// `cache_control` mark. Providers take at most a few breakpoints per request
// (the caller passes the count, 4 for Anthropic and Alibaba Cloud) and cache
// a stretch only when it holds enough tokens (ANTHROPIC_MIN_CACHEABLE_TOKENS
// of the neighbour module cache_optimizer). By role, the first breakpoint
// caches the system prompt, the one on the newest message is the core of
// incremental caching and those between are protective; the checks keep the
// first two in preference to the protective ones.
//
// All five functions are pure and synchronous: they read their arguments,
// return new lists and have no effect beyond their log lines (tag
// " [ExplicitCache]", each text composed before it is logged). They catch
// nothing: an error of the token estimator or the logger reaches the caller.
//
// [INPUT]
// - utils.token_estimation::estimate_messages_tokens (POS: the host's token estimator)
// - processors.cache_optimizer::ANTHROPIC_MIN_CACHEABLE_TOKENS (POS: the neighbour's limit)
//
// [OUTPUT]
// - validate_breakpoints: the entry point, and its four steps
//   dedup_and_sort, filter_invalid, enforce_max_breakpoints,
//   validate_token_distances
//
// [POS]
// Used by the host's explicit cache marking, the last step of the context pipeline.
#pragma once

#include <vector>

#include "chat/messages.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

// The distinct values of `breakpoints`, ascending.
std::vector<int> dedup_and_sort(const std::vector<int>& breakpoints);

// The values that are at least 0 and below messages.size(), in their input
// order (negative indices are dropped, not counted from the end).
std::vector<int> filter_invalid(const std::vector<int>& breakpoints, const chat::Messages& messages);

// `breakpoints` capped at `max_breakpoints` entries; unchanged (even
// unsorted), with no log, when it has no more than that. Otherwise, with L =
// messages.size() - 1:
//   - when the last entry is L, there are at least 2 entries and
//     `max_breakpoints` >= 2: the first entry, the earliest
//     `max_breakpoints` - 2 of those between, and L; warning M4
//     " [ExplicitCache] 断点数超限 (n > max)，智能保留: System(#first) + k个保护断点 + 最后消息(#L)";
//   - else: the first `max_breakpoints` entries (none for a limit below 1);
//     warning M5 " [ExplicitCache] 断点数超限 (n > max)，保留前 max 个（注意：可能缺少最后消息断点）"
//     with max the limit applied (0 for a negative one); then, when the last
//     entry is not L (the newest message had no breakpoint), error M6
//     " [ExplicitCache] 异常：最后消息断点未在验证列表中，这可能导致增量缓存失效！breakpoints=[a, b], last_msg_idx=L"
//     (the list given, before the cut). A newest-message breakpoint cut by
//     a limit below 2 is announced by M5 alone.
// The result never holds more than `max_breakpoints` entries.
std::vector<int> enforce_max_breakpoints(const std::vector<int>& breakpoints, const chat::Messages& messages,
                                         int max_breakpoints);

// The breakpoints that keep the minimum distance; expects an ascending list.
// The first is always kept. Each further candidate is measured from the last
// kept breakpoint: the estimator counts the messages from that one through
// the candidate, both included (the stretch is cut to the list's bounds, as
// a slice is in the host). The candidate on the newest message is kept
// always (debug M1 when its stretch is short); another is kept when its
// stretch holds at least ANTHROPIC_MIN_CACHEABLE_TOKENS tokens (no log), or
// else when it lies at least `min_message_gap` messages after the last kept
// one (debug M2); otherwise it is dropped (warning M3).
// Calls the estimator once per candidate after the first.
std::vector<int> validate_token_distances(const std::vector<int>& breakpoints, const chat::Messages& messages,
                                          int min_message_gap);

// The entry point: an empty list for no candidates or no valid index (no log,
// no estimator call); otherwise dedup_and_sort, filter_invalid,
// validate_token_distances, then enforce_max_breakpoints. For
// `max_breakpoints` >= 2 the result is strictly ascending, within the
// message list, holds the smallest valid candidate and holds the newest
// message whenever that was a candidate.
std::vector<int> validate_breakpoints(const std::vector<int>& breakpoints, const chat::Messages& messages,
                                      int min_message_gap, int max_breakpoints);

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
