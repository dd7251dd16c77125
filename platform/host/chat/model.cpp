// The chat model client's defaults.
#include "chat/model.hpp"

#include <stdexcept>

namespace chat {

StructuredChatModel::~StructuredChatModel() = default;
GenerateClient::~GenerateClient() = default;

std::shared_ptr<StructuredChatModel> BaseChatModel::with_structured_output(support::Value /*schema*/) {
  throw std::runtime_error("Structured output is not supported by this model");
}

}  // namespace chat
