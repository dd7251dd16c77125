// Sample conversations for the example host and the benchmarks: the recorded
// agent runs in the common chat-message form (role, content, tool_calls with
// JSON-text arguments, tool_call_id), turned into the host's chat messages.
#pragma once

#include <string>

#include "chat/messages.hpp"
#include "support/value.hpp"

namespace orvo_host {

// Reads a recorded run and returns its "messages" list as it stands.
// Throws std::runtime_error when the file cannot be read, and
// support::JsonDecodeError when it is not JSON.
support::Value load_conversation_file(const std::string& path);

// Turns recorded entries into chat messages: "system", "user" (human),
// "assistant" (ai, with its tool calls; arguments that are not JSON are kept
// as text) and "tool" (named after the tool of the call it answers). Entries of any other role (the final "exit") are left
// out.
chat::Messages to_chat_messages(const support::Value& entries);

// The folder of the sample conversations that ship with the project.
std::string sample_data_dir();

}  // namespace orvo_host
