// Stand-in for the host's token estimator (module
// orvo_agent_harness.utils.token_estimation).
#pragma once

#include <cstdint>
#include <functional>

#include "chat/messages.hpp"

namespace orvo_agent_harness::utils {

// An estimate of the tokens `messages` take: per message 4 tokens of
// framing plus a quarter (rounded up) of the code points of its content (a
// text as it is, a list of blocks by its printed form) and of the names and
// arguments of its tool calls. Null entries count 0. With an estimator
// installed through set_token_estimator_for_testing, that one answers.
// Never throws on its own; an installed estimator's errors propagate.
std::int64_t estimate_messages_tokens(const chat::Messages& messages);

// estimate_messages_tokens of the list holding `message` alone, without
// building that list: for callers that add up messages one by one.
std::int64_t estimate_message_tokens(const chat::MessagePtr& message);

using TokenEstimator = std::function<std::int64_t(const chat::Messages&)>;

// Test seam: installs `estimator` (an empty function restores the built-in
// one) and gives back the previous one. Call it while no other thread
// estimates.
TokenEstimator set_token_estimator_for_testing(TokenEstimator estimator);

}  // namespace orvo_agent_harness::utils
