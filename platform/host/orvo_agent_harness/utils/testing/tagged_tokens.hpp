// Messages that carry their own token count, for tests that install an
// estimator: with_tokens tags a message, sum_tokens is the estimator that
// adds up the tags.
#pragma once

#include <cstdint>
#include <memory>

#include "chat/messages.hpp"

namespace orvo_agent_harness::utils::testing {

// `message` with `tokens` as its estimate under sum_tokens (kept in its
// additional_kwargs under "tokens").
template <class M>
chat::MessagePtr with_tokens(std::shared_ptr<M> message, std::int64_t tokens) {
  message->additional_kwargs["tokens"] = tokens;
  return message;
}

// The sum of the messages' tagged counts; an untagged or null message
// counts 0.
inline std::int64_t sum_tokens(const chat::Messages& messages) {
  std::int64_t total = 0;
  for (const chat::MessagePtr& message : messages) {
    if (message != nullptr) total += message->additional_kwargs.value("tokens", std::int64_t{0});
  }
  return total;
}

}  // namespace orvo_agent_harness::utils::testing
