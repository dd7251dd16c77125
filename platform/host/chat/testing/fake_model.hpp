// A scripted chat model for tests: it gives the answers it was scripted with,
// in order, and records what it was sent.
//
// One script serves every kind of call: `ainvoke`, the `ainvoke` of its
// structured clients, and `generate`. Each call takes the next answer:
//   - a scripted message is the reply as it is;
//   - a scripted value is, for `ainvoke`, an AIMessage whose content is the
//     value when it is a text or a list of blocks, else its JSON text; for a
//     structured client, the value itself; for `generate`, the value when it
//     is an object, else {"content": value};
//   - a scripted error is raised instead of answering.
// An answer scripted with a `release` event makes its call wait until the
// event is set (the call is already recorded then, and can be cancelled while
// it waits; a cancelled call uses up its answer). A call with no answer left raises
// std::runtime_error("FakeChatModel: no scripted answer left").
//
// The fake must outlive every task and structured client it hands out.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "chat/messages.hpp"
#include "chat/model.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace chat::testing {

class FakeChatModel : public BaseChatModel, public GenerateClient {
 public:
  // One recorded `generate` call.
  struct GenerateCall {
    std::string prompt;
    int max_tokens = 0;
  };

  // `model_name` and `model` are set to `name`.
  explicit FakeChatModel(std::string name = "fake-model");

  // Script the next answer: a value (text, blocks or a structured answer).
  FakeChatModel& reply(support::Value answer, std::shared_ptr<runtime::Event> release = nullptr);
  // Script the next answer: a whole reply message.
  FakeChatModel& reply_message(MessagePtr message, std::shared_ptr<runtime::Event> release = nullptr);
  // Script the next answer: an error to raise.
  FakeChatModel& fail(std::exception_ptr error, std::shared_ptr<runtime::Event> release = nullptr);

  // How many scripted answers are left.
  size_t remaining() const { return script_.size(); }

  runtime::Task<MessagePtr> ainvoke(Messages messages) override;
  runtime::Task<support::Value> generate(std::string prompt, int max_tokens) override;
  using BaseChatModel::with_structured_output;
  // Records the schema; the client answers from this fake's script. Gives no
  // client (null) when `gives_structured_client` is false.
  std::shared_ptr<StructuredChatModel> with_structured_output(support::Value schema) override;
  bool gives_structured_client = true;

  // What the fake was sent, in call order.
  std::vector<Messages> calls;           // every ainvoke, plain or structured
  std::vector<support::Value> schemas;   // every with_structured_output
  std::vector<GenerateCall> prompts;     // every generate

 private:
  struct Answer {
    support::Value value;
    MessagePtr message;
    std::exception_ptr error;
    std::shared_ptr<runtime::Event> release;
  };
  friend class FakeStructuredModel;

  // Takes the next answer, waits for its release, raises its error.
  runtime::Task<Answer> next_answer();
  runtime::Task<support::Value> structured_ainvoke(Messages messages);

  std::deque<Answer> script_;
};

}  // namespace chat::testing
