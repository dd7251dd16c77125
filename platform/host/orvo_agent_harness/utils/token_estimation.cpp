// The host's token estimator: a cheap character-based estimate, about four
// characters per token, plus a fixed framing cost per message.
#include "orvo_agent_harness/utils/token_estimation.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::utils {
namespace {

constexpr std::int64_t FRAMING_TOKENS_PER_MESSAGE = 4;
constexpr std::int64_t CHARS_PER_TOKEN = 4;

TokenEstimator& installed() {
  static TokenEstimator estimator;
  return estimator;
}

// Whether none of the eight bytes of `word` is printed other than as itself
// in a text's printed form: no byte from 0x80, below 0x20 or 0x7F, and no
// quote or backslash.
bool all_plain(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  auto has_byte = [&](unsigned char b) { return has_zero_byte(word ^ (ones * b)); };
  if ((word & highs) != 0) return false;
  if (((word - ones * 0x20) & ~word & highs) != 0) return false;  // a byte below 0x20
  return !has_byte('\\') && !has_byte('\'') && !has_byte('"') && !has_byte(0x7F);
}

// Code points of the printed form (repr) of a text: counted on the bytes for
// an ASCII text, the usual case, without building the form.
std::int64_t repr_chars(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::int64_t chars = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes at a time where none needs an escape or is not ASCII.
    std::uint64_t word = 0;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (all_plain(word)) {
        chars += sizeof word;
        i += sizeof word;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(text[i++]);
    if (b >= 0x80) return static_cast<std::int64_t>(support::cp_len(support::py_str_repr(text)));
    if (b == static_cast<unsigned char>(quote) || b == '\\' || b == '\t' || b == '\n' || b == '\r') {
      chars += 2;
    } else if (b < 0x20 || b == 0x7F) {
      chars += 4;  // \xNN
    } else {
      chars += 1;
    }
  }
  return chars;
}

// Code points of the printed form (repr) of any value, lists and mappings
// summed over their items.
std::int64_t repr_chars(const support::Value& value) {
  std::int64_t chars = 2;  // the brackets
  switch (value.type()) {
    case support::Value::value_t::string:
      return repr_chars(value.get_ref<const std::string&>());
    case support::Value::value_t::array:
      for (const support::Value& item : value) chars += repr_chars(item);
      break;
    case support::Value::value_t::object:
      for (const auto& [key, item] : value.items()) chars += repr_chars(key) + 2 + repr_chars(item);  // ": "
      break;
    default:
      return static_cast<std::int64_t>(support::cp_len(support::py_repr(value)));
  }
  if (!value.empty()) chars += 2 * static_cast<std::int64_t>(value.size() - 1);  // ", "
  return chars;
}

// Code points of a content or of call arguments: a text as it is, anything
// else by its printed form.
std::int64_t chars_of(const support::Value& value) {
  if (value.is_string()) return static_cast<std::int64_t>(support::cp_len(value.get_ref<const std::string&>()));
  if (value.is_null()) return 0;
  return repr_chars(value);
}

// The built-in estimate of one message.
std::int64_t builtin_tokens(const chat::MessagePtr& message) {
  if (message == nullptr) return 0;
  std::int64_t chars = chars_of(message->content);
  if (auto* ai = chat::as<chat::AIMessage>(message)) {
    for (const chat::ToolCall& call : ai->tool_calls) {
      chars += static_cast<std::int64_t>(support::cp_len(call.name)) + chars_of(call.args);
    }
  }
  return FRAMING_TOKENS_PER_MESSAGE + (chars + CHARS_PER_TOKEN - 1) / CHARS_PER_TOKEN;
}

}  // namespace

std::int64_t estimate_messages_tokens(const chat::Messages& messages) {
  if (installed()) return installed()(messages);
  // A long list is a walk over objects spread through memory: each
  // message, its text's record and the text's first bytes are asked for a
  // few messages ahead, so that their loads overlap instead of waiting one
  // after the other.
  constexpr std::size_t AHEAD = 4;
  const std::size_t size = messages.size();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 3 * AHEAD < size) __builtin_prefetch(messages[i + 3 * AHEAD].get());
    if (i + 2 * AHEAD < size && messages[i + 2 * AHEAD] != nullptr) {
      const support::Value& content = messages[i + 2 * AHEAD]->content;
      if (content.is_string()) __builtin_prefetch(&content.get_ref<const std::string&>());
    }
    if (i + AHEAD < size && messages[i + AHEAD] != nullptr) {
      const support::Value& content = messages[i + AHEAD]->content;
      if (content.is_string()) __builtin_prefetch(content.get_ref<const std::string&>().data());
    }
    total += builtin_tokens(messages[i]);
  }
  return total;
}

std::int64_t estimate_message_tokens(const chat::MessagePtr& message) {
  if (installed()) return installed()(chat::Messages{message});
  return builtin_tokens(message);
}

TokenEstimator set_token_estimator_for_testing(TokenEstimator estimator) {
  return std::exchange(installed(), std::move(estimator));
}

}  // namespace orvo_agent_harness::utils
