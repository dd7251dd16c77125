#include "orvo_agent_harness/agent/context_management/strategies/smart_fallback.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/event_loop.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

TEST(SmartFallback, DropsOldestBehindTheHeadUntilUnderTarget) {
  utils::set_token_estimator_for_testing([](const chat::Messages& messages) {
    std::int64_t total = 0;
    for (const auto& m : messages) total += m->additional_kwargs.value("tokens", std::int64_t{0});
    return total;
  });
  auto make = [](chat::MessagePtr m, std::int64_t tokens) {
    m->additional_kwargs["tokens"] = tokens;
    return m;
  };
  auto sys = make(std::make_shared<chat::SystemMessage>("s"), 10);
  auto h = make(std::make_shared<chat::HumanMessage>("h"), 50);
  auto a = make(std::make_shared<chat::AIMessage>("a"), 50);
  auto t = make(std::make_shared<chat::ToolMessage>("r", "c1"), 50);
  auto last = make(std::make_shared<chat::HumanMessage>("n"), 50);
  runtime::EventLoop loop(runtime::Clock::paused);
  auto [kept, saved] = loop.run_until_complete(apply_smart_fallback({sys, h, a, t, last}, 120));
  // Dropping h and a reaches 110, but the tool result would then lead: it goes too.
  EXPECT_EQ(kept, (chat::Messages{sys, last}));
  EXPECT_EQ(saved, 150);
  auto [all, none] = loop.run_until_complete(apply_smart_fallback({sys, h}, 0));
  EXPECT_EQ(all, (chat::Messages{sys, h}));  // the newest message always stays
  EXPECT_EQ(none, 0);
  utils::set_token_estimator_for_testing({});
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
