// The host's model clients: the chat model (`BaseChatModel`), its structured
// output, and the plain text-generation client that the skill monitor uses
// (`GenerateClient`).
//
// Every call is a lazy runtime::Task: nothing is sent until it is awaited.
// The client object must outlive the tasks it hands out.
//
// Note for callers inside a coroutine: g++ 12 rejects a braced message list
// written in the awaited call (`co_await llm->ainvoke({msg})`, "array used as
// initializer"); build the Messages in a local variable first.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "chat/messages.hpp"
#include "runtime/task.hpp"
#include "support/errors.hpp"
#include "support/value.hpp"

namespace chat {

// A chat model bound to an answer schema: each call gives the model's answer
// as a value shaped by that schema (normally an object).
class StructuredChatModel {
 public:
  virtual ~StructuredChatModel();
  // Sends the messages; gives the structured answer. Raises whatever the
  // model or the transport raises.
  virtual runtime::Task<support::Value> ainvoke(Messages messages) = 0;
};

// A record type that structured output can produce: it states its answer
// schema (title, description, fields with their descriptions, defaults and
// bounds) and validates an answer into a record, raising
// support::ValidationError when the answer does not fit.
template <class R>
concept StructuredRecord = requires(const support::Value& answer) {
  { R::json_schema() } -> std::convertible_to<support::Value>;
  { R::from_json(answer) } -> std::same_as<R>;
};

// The structured client for one record type: `ainvoke` yields that record.
template <StructuredRecord R>
class StructuredClient {
 public:
  explicit StructuredClient(std::shared_ptr<StructuredChatModel> model) : model_(std::move(model)) {}

  // Sends the messages and validates the answer into an R. Raises what the
  // model raises, or support::ValidationError for an answer that is not an R.
  // A client made without a model (with_structured_output gave none) raises
  // support::TypeError("'NoneType' object has no attribute 'ainvoke'").
  runtime::Task<R> ainvoke(Messages messages) const {
    return invoke(model_, std::move(messages));
  }

 private:
  static runtime::Task<R> invoke(std::shared_ptr<StructuredChatModel> model, Messages messages) {
    if (!model) throw support::TypeError("'NoneType' object has no attribute 'ainvoke'");
    support::Value answer = co_await model->ainvoke(std::move(messages));
    co_return R::from_json(answer);
  }

  std::shared_ptr<StructuredChatModel> model_;
};

// The host's chat model client.
class BaseChatModel {
 public:
  virtual ~BaseChatModel() = default;

  // Sends the conversation and gives the reply message (normally an
  // AIMessage whose content is the answer text). Raises what the model or
  // the transport raises.
  virtual runtime::Task<MessagePtr> ainvoke(Messages messages) = 0;

  // A client of this model bound to the answer schema `schema`. The base
  // raises std::runtime_error("Structured output is not supported by this
  // model"); models that support it override this.
  virtual std::shared_ptr<StructuredChatModel> with_structured_output(support::Value schema);

  // The structured client for record type R: its ainvoke yields an R.
  template <StructuredRecord R>
  StructuredClient<R> with_structured_output() {
    return StructuredClient<R>(with_structured_output(R::json_schema()));
  }

  // The model's names as the host's clients carry them; either may be empty.
  std::string model_name;
  std::string model;
};

// The skill monitor's model client: one prompt in, one answer out.
class GenerateClient {
 public:
  virtual ~GenerateClient();
  // Sends `prompt` with an answer limit of `max_tokens`; gives a mapping
  // with the answer text under "content". Raises what the model raises.
  virtual runtime::Task<support::Value> generate(std::string prompt, int max_tokens) = 0;
};

}  // namespace chat
