/*
 * Tests the scripted chat model double. Queued replies and failures are used in the order they
 * were added, and each call is recorded before any wait. An Event attached to a reply holds the
 * call until the event is set. The structured and generate clients read from the same queue. Each
 * test runs its coroutine helpers on an EventLoop with a paused clock, so runtime::sleep moves
 * virtual time forward instead of actually waiting.
 */
#include "chat/testing/fake_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"

namespace chat::testing {
namespace {

// A minimal record for with_structured_output: json_schema gives the schema the model records, and
// from_json throws ValidationError for anything but an object with a boolean "ok".
struct Verdict {
  bool ok = false;
  static support::Value json_schema() { return {{"title", "Verdict"}}; }
  static Verdict from_json(const support::Value& answer) {
    // A plain string reply such as "not a record" fails the is_object check here, which is the
    // failure the structured test expects.
    if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean()) {
      throw support::ValidationError("ok: field required");
    }
    return Verdict{answer["ok"].get<bool>()};
  }
};

// Sends one human message and returns the reply content as a string; get<std::string> throws if
// the scripted reply is not a string.
runtime::Task<std::string> ask(FakeChatModel* model, std::string text) {
  Messages messages{std::make_shared<HumanMessage>(text)};
  MessagePtr reply = co_await model->ainvoke(std::move(messages));
  co_return reply->content.get<std::string>();
}

TEST(FakeChatModel, AnswersInOrderAndRecordsWhatItWasSent) {
  runtime::EventLoop loop(runtime::Clock::paused);
  FakeChatModel model("m1");
  // reply returns the model itself, so calls chain, and the answers are given back in this order.
  model.reply("first").reply("second");
  EXPECT_EQ(loop.run_until_complete(ask(&model, "a")), "first");
  EXPECT_EQ(loop.run_until_complete(ask(&model, "b")), "second");
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[1][0]->content, "b");
  EXPECT_EQ(model.model_name, "m1");
  EXPECT_EQ(model.remaining(), 0u);
  // A third call with the queue empty must throw runtime_error with exactly this message.
  try {
    loop.run_until_complete(ask(&model, "c"));
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "FakeChatModel: no scripted answer left");
  }
}

TEST(FakeChatModel, RaisesAScriptedError) {
  runtime::EventLoop loop(runtime::Clock::paused);
  FakeChatModel model;
  model.fail(std::make_exception_ptr(std::invalid_argument("boom")));
  EXPECT_THROW(loop.run_until_complete(ask(&model, "a")), std::invalid_argument);
}

runtime::Task<void> release_after_it_blocks(FakeChatModel* model, std::shared_ptr<runtime::Event> release) {
  // spawn runs the ask concurrently; the sleep yields so that it reaches its wait on the unset
  // event.
  auto handle = runtime::spawn(ask(model, "wait"));
  co_await runtime::sleep(1.0);
  EXPECT_FALSE(handle.done());
  EXPECT_EQ(model->calls.size(), 1u);  // recorded before it waits
  // Setting the event lets the blocked call finish with its scripted answer.
  release->set();
  EXPECT_EQ(co_await handle, "late");
}

TEST(FakeChatModel, BlocksUntilReleased) {
  runtime::EventLoop loop(runtime::Clock::paused);
  FakeChatModel model;
  auto release = std::make_shared<runtime::Event>();
  model.reply("late", release);
  loop.run_until_complete(release_after_it_blocks(&model, release));
}

runtime::Task<bool> cancel_while_blocked(FakeChatModel* model) {
  auto handle = runtime::spawn(ask(model, "wait"));
  co_await runtime::sleep(1.0);
  // Cancelling while the call waits makes the await throw CancelledError; it is caught so the task
  // can report the cancelled state.
  handle.cancel();
  try {
    co_await handle;
  } catch (const runtime::CancelledError&) {
  }
  co_return handle.cancelled();
}

TEST(FakeChatModel, BlockedCallCanBeCancelled) {
  runtime::EventLoop loop(runtime::Clock::paused);
  FakeChatModel model;
  // This event is never set, so the call can only end through cancellation.
  model.reply("never", std::make_shared<runtime::Event>());
  EXPECT_TRUE(loop.run_until_complete(cancel_while_blocked(&model)));
}

runtime::Task<Verdict> judge(FakeChatModel* model) {
  auto client = model->with_structured_output<Verdict>();
  Messages messages{std::make_shared<HumanMessage>("judge")};
  co_return co_await client.ainvoke(std::move(messages));
}

TEST(FakeChatModel, StructuredClientValidatesTheScriptedAnswer) {
  runtime::EventLoop loop(runtime::Clock::paused);
  FakeChatModel model;
  // The first answer passes from_json, and the second is a string that fails it; both calls record
  // the schema, so schemas ends with two entries.
  model.reply({{"ok", true}}).reply("not a record");
  EXPECT_TRUE(loop.run_until_complete(judge(&model)).ok);
  EXPECT_THROW(loop.run_until_complete(judge(&model)), support::ValidationError);
  ASSERT_EQ(model.schemas.size(), 2u);
  EXPECT_EQ(model.schemas[0], (support::Value{{"title", "Verdict"}}));
}

runtime::Task<support::Value> generate(FakeChatModel* model, std::string prompt) {
  // generate is reached through the GenerateClient base pointer.
  GenerateClient* client = model;
  co_return co_await client->generate(std::move(prompt), 64);
}

TEST(FakeChatModel, GenerateGivesAMappingWithContent) {
  runtime::EventLoop loop(runtime::Clock::paused);
  FakeChatModel model;
  // A string reply comes back wrapped as {"content": ...}, and an object reply comes back
  // unchanged.
  model.reply("yes").reply({{"other", 1}});
  EXPECT_EQ(loop.run_until_complete(generate(&model, "p1")), (support::Value{{"content", "yes"}}));
  EXPECT_EQ(loop.run_until_complete(generate(&model, "p2")), (support::Value{{"other", 1}}));
  ASSERT_EQ(model.prompts.size(), 2u);
  EXPECT_EQ(model.prompts[0].prompt, "p1");
  EXPECT_EQ(model.prompts[0].max_tokens, 64);
}

TEST(BaseChatModel, StructuredOutputIsUnsupportedByDefault) {
  // Overriding only ainvoke leaves the default with_structured_output, which throws.
  struct Plain : BaseChatModel {
    runtime::Task<MessagePtr> ainvoke(Messages) override { co_return nullptr; }
  } plain;
  try {
    plain.with_structured_output(support::Value::object());
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Structured output is not supported by this model");
  }
}

}  // namespace
}  // namespace chat::testing
