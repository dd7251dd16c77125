/*
 * Compile-time checks pin down that BaseProcessor stays abstract until a subclass supplies name,
 * should_process and process. Run-time tests cover ProcessorContext's defaults and the base's
 * cache-preservation check. PassThrough is the minimal concrete subclass: its should_process
 * returns the negation of that check. A thrown error can therefore be observed both from a direct
 * call and through the coroutine run on an event loop.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "runtime/event_loop.hpp"
#include "support/errors.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline {
namespace {

static_assert(std::is_abstract_v<BaseProcessor>);

// A processor that provides every abstract member, to reach the base's check.
class PassThrough : public BaseProcessor {
 public:
  std::string name() const override { return "pass"; }
  // The context is dereferenced without a check, so callers must pass a non-null ContextPtr.
  runtime::Task<bool> should_process(ContextPtr context) override {
    co_return !_should_skip_for_cache_preservation(*context);
  }
  runtime::Task<ContextPtr> process(ContextPtr context) override { co_return context; }
};
static_assert(!std::is_abstract_v<PassThrough>);

// Leaving out any one of the three abstract members keeps a class abstract.
struct NoName : BaseProcessor {
  runtime::Task<bool> should_process(ContextPtr) override { co_return true; }
  runtime::Task<ContextPtr> process(ContextPtr context) override { co_return context; }
};
struct NoShouldProcess : BaseProcessor {
  std::string name() const override { return "x"; }
  runtime::Task<ContextPtr> process(ContextPtr context) override { co_return context; }
};
struct NoProcess : BaseProcessor {
  std::string name() const override { return "x"; }
  runtime::Task<bool> should_process(ContextPtr) override { co_return true; }
};
// Each struct omits a different member, so this one assert covers every way of leaving a subclass
// abstract.
static_assert(std::is_abstract_v<NoName> && std::is_abstract_v<NoShouldProcess> && std::is_abstract_v<NoProcess>);

TEST(ProcessorContext, DefaultsAndFreshContainers) {
  // Only messages and user_query are given; every other field must come out at the default
  // asserted below.
  ProcessorContext first{.messages = {}, .user_query = "q"};
  ProcessorContext second{.messages = {}, .user_query = "q"};
  EXPECT_FALSE(first.user_id.has_value());
  EXPECT_FALSE(first.chat_id.has_value());
  EXPECT_EQ(first.llm, nullptr);
  EXPECT_EQ(first.summarizer_llm, nullptr);
  EXPECT_FALSE(first.is_resume);
  EXPECT_EQ(first.merged_context, support::Value::object());
  EXPECT_EQ(first.tokens_saved, 0);
  EXPECT_TRUE(first.operations.empty());
  EXPECT_EQ(first.metadata, support::Value::object());
  EXPECT_FALSE(first.structured_summary.has_value());
  EXPECT_FALSE(first.last_summarized_message_id.has_value());

  // Mutating the first context's containers must leave the second's untouched, which shows each
  // instance starts with its own empty object and list rather than one shared default.
  first.metadata["k"] = 1;
  first.merged_context["hitl_session_active"] = true;
  first.operations.push_back("op");
  EXPECT_EQ(second.metadata, support::Value::object());
  EXPECT_EQ(second.merged_context, support::Value::object());
  EXPECT_TRUE(second.operations.empty());
}

// With is_resume true the check answers true without reading merged; otherwise it answers whether
// merged_context["hitl_session_active"] is truthy, so a missing key, false, 0, empty text, null
// and an empty list all give false.
TEST(CachePreservationCheck, TruthTable) {
  struct Case {
    const char* behaviour;
    bool is_resume;
    support::Value merged;
    bool expected;
  };
  const Case cases[] = {
      {"resume skips whatever merged holds", true, support::Value::object(), true},
      {"resume does not read a null merged", true, nullptr, true},
      {"empty merged", false, support::Value::object(), false},
      {"hitl true", false, {{"hitl_session_active", true}}, true},
      {"hitl non-empty text", false, {{"hitl_session_active", "yes"}}, true},
      {"hitl 1", false, {{"hitl_session_active", 1}}, true},
      {"hitl false", false, {{"hitl_session_active", false}}, false},
      {"hitl 0", false, {{"hitl_session_active", 0}}, false},
      {"hitl empty text", false, {{"hitl_session_active", ""}}, false},
      {"hitl none", false, {{"hitl_session_active", nullptr}}, false},
      {"hitl empty list", false, {{"hitl_session_active", support::Value::array()}}, false},
  };
  PassThrough processor;
  for (const Case& c : cases) {
    // Designated initializers must follow declaration order, so is_resume and merged_context are
    // declared after user_query.
    ProcessorContext context{.messages = {}, .user_query = "q", .is_resume = c.is_resume, .merged_context = c.merged};
    EXPECT_EQ(processor._should_skip_for_cache_preservation(context), c.expected) << c.behaviour;
  }
}

TEST(CachePreservationCheck, NullMergedContextRaisesWhenNotResuming) {
  PassThrough processor;
  ProcessorContext context{.messages = {}, .user_query = "q", .merged_context = nullptr};
  // With is_resume false the check reads merged_context, and a null there raises
  // support::TypeError instead of counting as empty.
  EXPECT_THROW(processor._should_skip_for_cache_preservation(context), support::TypeError);

  // The error reaches the caller of the processor operation that ran the check.
  runtime::EventLoop loop(runtime::Clock::paused);
  auto shared = std::make_shared<ProcessorContext>(context);
  // run_until_complete rethrows what the should_process coroutine threw, so the TypeError reaches
  // whoever runs the processor; the shared_ptr copy exists because should_process takes a
  // ContextPtr.
  EXPECT_THROW(loop.run_until_complete(processor.should_process(shared)), support::TypeError);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline
