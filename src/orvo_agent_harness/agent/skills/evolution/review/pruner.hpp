// Trajectory pruning: a finished conversation reduced to its decision
// skeleton for the background skill review, which would cost too many
// tokens on the whole history.
//
// The skeleton keeps what the user asked, what the assistant said or thought,
// which tools it called with which arguments and what each tool returned,
// each piece cut to a bounded length, one line per piece:
//   "<User>: " text                          a user message
//   "<AI-Thought>: " text                    an assistant message with content
//   "<Tool-Call>: " name "(" k=v, ... ")"    one per tool call of the assistant
//   "<Tool-Result[" name "]>: " text         a tool message
// Everything here is pure: it only reads the messages, keeps no state and
// writes no log.
//
// [OUTPUT]
// - prune_trajectory: the skeleton text of a conversation
// - MAX_TOOL_RESULT_LENGTH, MAX_THOUGHT_LENGTH: the default cuts
// - _truncate, _format_args: the cut rule and the argument rendering
//
// [POS]
// The evolution side's input shaper for the trajectory reviewer; the review
// package re-exports prune_trajectory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chat/messages.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {

// Default cut of tool results, in characters (code points).
inline constexpr std::int64_t MAX_TOOL_RESULT_LENGTH = 200;
// Default cut of user and assistant texts, in characters (code points).
inline constexpr std::int64_t MAX_THOUGHT_LENGTH = 500;

// The skeleton of `chat_history`: its lines in conversation order joined by
// "\n", with no line feed after the last; "" for an empty history.
//   - "human": "<User>: " + the content as text, cut at `max_thought_length`
//     (always a line, also for empty content).
//   - "ai": "<AI-Thought>: " + the content as text cut at `max_thought_length`,
//     only when the content is set (not "", [] or null); then one
//     "<Tool-Call>: " line per tool call, in order: the tool name (not cut),
//     "(", _format_args of its arguments, ")".
//   - "tool": "<Tool-Result[" + the message's `name` ("None" when it has
//     none) + "]>: " + the content as text ("" when not set), cut at
//     `max_tool_result_length`.
//   - any other kind, and a null entry: no line.
// Kinds are compared exactly by `type()`. Content as text: a text as it is,
// anything else by its printed form (support::py_str: "None", "[]",
// "[{'type': 'text', 'text': 'hi'}]"). No text is trimmed or normalised;
// line breaks stay.
// Raises support::TypeError when a tool call's arguments are set but are not
// an object; no skeleton is returned then.
std::string prune_trajectory(const chat::Messages& chat_history,
                             std::int64_t max_tool_result_length = MAX_TOOL_RESULT_LENGTH,
                             std::int64_t max_thought_length = MAX_THOUGHT_LENGTH);

// Helpers of the pruner, public for its tests.

// The cut rule: `text` unchanged when it has at most `max_len` code points,
// else its first `max_len` code points followed by "...(truncated)". A
// negative `max_len` counts from the end, as a slice does in the host: the
// kept part is all but the last -`max_len` code points (none when the text
// is shorter), and the marker follows.
std::string _truncate(std::string_view text, std::int64_t max_len);

// One tool call's arguments as "key=value" parts in the object's order,
// joined by ", "; "" when `args` is not set (null, {}, [], "", 0, false).
// Values: a text in single quotes, cut at 50 code points, not escaped; an
// object "{...}"; a list "[...]"; anything else its printed form, not cut
// (3, True, None, 2.5). Raises support::TypeError when `args` is set but is
// not an object.
std::string _format_args(const support::Value& args);

}  // namespace orvo_agent_harness::agent::skills::evolution::review
