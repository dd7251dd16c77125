#include "orvo_agent_harness/agent/context_management/strategies/compactor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/event_loop.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

chat::MessagePtr result(std::string id, std::string text) {
  return std::make_shared<chat::ToolMessage>(std::move(text), std::move(id), "read");
}

CompressResult compress(chat::Messages messages, CompressOptions options) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(compress_messages_async(std::move(messages), std::move(options)));
}

TEST(Compactor, CompactsOldResultsAndSparesRecentFailedAndFocused) {
  const std::string big(400, 'x');
  auto old = result("c1", big);
  auto failed = result("c2", big);
  auto focused = result("c3", big + " src/a.py");
  auto done = result("c4", "COMPACTED: read (c4)");
  auto recent = result("c5", big);
  const chat::Messages messages = {std::make_shared<chat::HumanMessage>("go"), old, failed, focused, done, recent};
  std::vector<std::string> offloaded;
  CompressOptions options;
  options.config.keep_recent_calls = 1;
  options.failed_tool_call_ids = {"c2"};
  options.focus_files = {"a.py"};
  options.on_compress_offload = [&offloaded](std::string id, std::string) { offloaded.push_back(id); };
  options.on_compress_eviction = [](std::string, std::string) { throw std::runtime_error("evict failed"); };
  options.config.tool_result_evict_threshold = 10;

  auto [compacted, saved] = compress(messages, options);
  ASSERT_EQ(compacted.size(), messages.size());
  EXPECT_EQ(compacted[1]->content, "COMPACTED: read (c1)");
  EXPECT_EQ(messages[1]->content, big);  // the input is untouched
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(compacted[i], messages[i]);
  EXPECT_EQ(saved, utils::estimate_messages_tokens({old}) - utils::estimate_messages_tokens({compacted[1]}));
  EXPECT_EQ(offloaded, std::vector<std::string>{"c1"});
}

TEST(Compactor, BelowTheMinimumSavingNothingChanges) {
  const chat::Messages messages = {result("c1", "short"), result("c2", "short")};
  CompressOptions options;
  options.config.keep_recent_calls = 0;
  options.dynamic_min_save = 1000;
  auto [compacted, saved] = compress(messages, options);
  EXPECT_EQ(compacted, messages);
  EXPECT_EQ(saved, 0);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
