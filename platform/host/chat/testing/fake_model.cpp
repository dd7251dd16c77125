// The scripted chat model for tests.
#include "chat/testing/fake_model.hpp"

#include <stdexcept>
#include <utility>

#include "support/json_text.hpp"

namespace chat::testing {

// A structured client of the fake: answers from the fake's script.
class FakeStructuredModel : public StructuredChatModel {
 public:
  // A non-owning pointer: the fake must outlive this client.
  explicit FakeStructuredModel(FakeChatModel* owner) : owner_(owner) {}
  runtime::Task<support::Value> ainvoke(Messages messages) override {
    // Friendship lets this forward to the fake's private structured_ainvoke, so structured calls
    // share the fake's script and its calls record.
    return owner_->structured_ainvoke(std::move(messages));
  }

 private:
  FakeChatModel* owner_;
};

FakeChatModel::FakeChatModel(std::string name) {
  // The copy must come before the move, or model_name would get a moved-from string.
  model_name = name;
  model = std::move(name);
}

FakeChatModel& FakeChatModel::reply(support::Value answer, std::shared_ptr<runtime::Event> release) {
  // reply fills only the value; reply_message and fail each fill only their own field.
  script_.push_back(Answer{std::move(answer), nullptr, nullptr, std::move(release)});
  return *this;
}

FakeChatModel& FakeChatModel::reply_message(MessagePtr message, std::shared_ptr<runtime::Event> release) {
  script_.push_back(Answer{nullptr, std::move(message), nullptr, std::move(release)});
  return *this;
}

FakeChatModel& FakeChatModel::fail(std::exception_ptr error, std::shared_ptr<runtime::Event> release) {
  script_.push_back(Answer{nullptr, nullptr, std::move(error), std::move(release)});
  return *this;
}

// The answer is popped before the wait, so a call cancelled while waiting uses it up; its error is
// raised only after the release.
runtime::Task<FakeChatModel::Answer> FakeChatModel::next_answer() {
  if (script_.empty()) throw std::runtime_error("FakeChatModel: no scripted answer left");
  Answer answer = std::move(script_.front());
  script_.pop_front();
  if (answer.release) co_await answer.release->wait();
  if (answer.error) std::rethrow_exception(answer.error);
  co_return answer;
}

runtime::Task<MessagePtr> FakeChatModel::ainvoke(Messages messages) {
  // The call is recorded before it waits, so a call held by a release event already shows in
  // calls.
  calls.push_back(messages);
  Answer answer = co_await next_answer();
  if (answer.message) co_return answer.message;
  if (answer.value.is_string() || answer.value.is_array()) {
    co_return std::make_shared<AIMessage>(std::move(answer.value));
  }
  // A non-text, non-list value such as {"subsumed": true} becomes an AIMessage whose content is
  // its JSON text.
  co_return std::make_shared<AIMessage>(support::Value(support::dump_json(answer.value)));
}

runtime::Task<support::Value> FakeChatModel::structured_ainvoke(Messages messages) {
  calls.push_back(std::move(messages));
  Answer answer = co_await next_answer();
  if (answer.message) co_return answer.message->content;
  co_return std::move(answer.value);
}

runtime::Task<support::Value> FakeChatModel::generate(std::string prompt, int max_tokens) {
  prompts.push_back(GenerateCall{std::move(prompt), max_tokens});
  Answer answer = co_await next_answer();
  // A message answer is wrapped as {"content": ...}, an object is returned as it is, and any other
  // value is wrapped, so "yes" becomes {"content": "yes"}.
  if (answer.message) co_return support::Value{{"content", answer.message->content}};
  if (answer.value.is_object()) co_return std::move(answer.value);
  co_return support::Value{{"content", std::move(answer.value)}};
}

std::shared_ptr<StructuredChatModel> FakeChatModel::with_structured_output(support::Value schema) {
  schemas.push_back(std::move(schema));
  // The schema is recorded even when no client is given.
  if (!gives_structured_client) return nullptr;
  return std::make_shared<FakeStructuredModel>(this);
}

}  // namespace chat::testing
