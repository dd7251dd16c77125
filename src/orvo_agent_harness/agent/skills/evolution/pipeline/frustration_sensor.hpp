// Frustration detection: finds, in the last messages of a conversation, a
// user's complaint about how the agent works (too verbose, an unwanted style
// or habit, an unwanted output format, needless confirmations, a general
// rule for the future), as distinct from factual corrections.
//
// Fixed regular-expression tables in English (case-insensitive) and Chinese,
// compiled once when the module is loaded; no model call and no state.
//
// [INPUT]
// - (none)
//
// [OUTPUT]
// - FrustrationCategory: the kinds of frustration, a string enumeration
// - FrustrationSignal: the category, the matched text and the user message
// - detect_frustration: scans the user messages among the last four messages
//
// [POS]
// The evolution side's regex detector of user frustration, a learning signal.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_agent_harness::agent::skills::evolution::pipeline {

// The kinds of frustration, in scan priority order. Each member stands for
// its text value ("verbosity", "style", "format", "workflow", "general"),
// compares equal to it and converts to it with `to_string`.
enum class FrustrationCategory { VERBOSITY, STYLE, FORMAT, WORKFLOW, GENERAL };

// The text value of a member.
std::string_view to_string(FrustrationCategory category);

// True when `text` is the text value of `category`.
bool operator==(FrustrationCategory category, std::string_view text);

// One detected complaint. Immutable; equal (and hashing alike) when the
// fields are equal.
struct FrustrationSignal {
  const FrustrationCategory category;
  // The whole text of the match.
  const std::string matched_text;
  // The user message, stripped of white space at both ends, cut to its first
  // 500 characters.
  const std::string user_message;

  bool operator==(const FrustrationSignal&) const = default;
};

// One chat message as the host hands it in: text keys to text values, of
// which "role" and "content" are read.
using FrustrationMessage = std::map<std::string, std::string>;

// Scans the last four messages (oldest first); for each whose "role" is
// exactly "user" and whose stripped "content" is not empty, tries the
// categories in priority order and each table's patterns in order, and
// returns the signal of the first pattern that matches anywhere in the
// message. Absent when nothing matches. Thread-safe. Raises
// support::RegexError only if a search outgrows the engine's match limits.
std::optional<FrustrationSignal> detect_frustration(const std::vector<FrustrationMessage>& messages);

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline

template <>
struct std::hash<orvo_agent_harness::agent::skills::evolution::pipeline::FrustrationSignal> {
  std::size_t operator()(const orvo_agent_harness::agent::skills::evolution::pipeline::FrustrationSignal& signal) const
      noexcept;
};
