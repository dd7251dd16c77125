/*
 * Tests the tool picker through its public functions. create_evolution_tools is checked for tool
 * order, which tools are ToolWrapper objects, the executor and smart-error flag each wrapper
 * carries, and its single info line. EvolutionToolConfig is checked for clamping, log lines,
 * default limits and field order through both constructors. Each test gets a fresh FakeExecutor
 * and LogCapture from the fixture. Tests that need only their own lines call logs.clear() after
 * building records that log.
 */
#include "orvo_agent_harness/agent/skills/evolution/execution/tool_picker.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "orvo_agent_harness/agent/skills/evolution/execution/tool_wrapper.hpp"
#include "orvo_agent_harness/toolkits/code_execution/testing/fake_executor.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

using toolkits::code_execution::testing::FakeExecutor;

// This must equal the logger name in tool_picker.cpp. Full captured lines take the form "LEVEL
// name: message".
constexpr const char* kLogger = "orvo_agent_harness.agent.skills.evolution.execution.tool_picker";

// Names are collected in list order, so comparing the vectors also checks tool order.
std::vector<std::string> names(const std::vector<std::shared_ptr<chat::BaseTool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name);
  return out;
}

// Returns null for unwrapped tools such as web_search and web_fetch. That lets one call serve both
// as a type check and as access to the wrapper's fields.
const ToolWrapper* wrapper(const std::shared_ptr<chat::BaseTool>& tool) {
  return dynamic_cast<const ToolWrapper*>(tool.get());
}

class ToolPickerTest : public ::testing::Test {
 protected:
  // The wrappers' executor is compared with this pointer by identity, not by value.
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  // Captures log lines during the test. lines() includes the level and logger name, while
  // messages() gives only the message text.
  support::LogCapture logs;
};

TEST_F(ToolPickerTest, DefaultsGiveTheTwoWrappedFileTools) {
  // With no search config and no record, the list holds only the two wrapped file tools.
  const auto tools = create_evolution_tools(executor);
  EXPECT_EQ(names(tools), (std::vector<std::string>{"file_read", "glob"}));
  for (const auto& tool : tools) {
    ASSERT_NE(wrapper(tool), nullptr);
    EXPECT_EQ(wrapper(tool)->executor, executor);
    EXPECT_TRUE(wrapper(tool)->enable_smart_error);
  }
  // The expected list has exactly one line, which shows that validating the default record logs
  // nothing.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO " + std::string(kLogger) +
                                                   ": Created Evolution tool set: 2 tools (smart_error=True)"});
}

TEST_F(ToolPickerTest, AllToolsInFixedOrderOnlyFileToolsWrapped) {
  // Designated initialisers must follow the declaration order of Fields.
  EvolutionToolConfig config({.enable_smart_error_handling = false, .enable_grep = true, .enable_web_fetch = true});
  // An empty SearchServiceConfig is enough to add web_search.
  const auto tools = create_evolution_tools(executor, toolkits::SearchServiceConfig{}, config);
  EXPECT_EQ(names(tools), (std::vector<std::string>{"file_read", "glob", "web_search", "grep", "web_fetch"}));
  // This gives the expected wrapped state per position: only the file tools, at positions 0, 1 and
  // 3, are wrappers.
  const bool wrapped[] = {true, true, false, true, false};
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(wrapper(tools[i]) != nullptr, wrapped[i]) << tools[i]->name;
    if (wrapper(tools[i])) {
      EXPECT_FALSE(wrapper(tools[i])->enable_smart_error);
      EXPECT_EQ(wrapper(tools[i])->executor, executor);
    }
  }
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Created Evolution tool set: 5 tools (smart_error=False)"});
}

TEST_F(ToolPickerTest, EachCallBuildsNewTools) {
  const auto first = create_evolution_tools(executor);
  const auto second = create_evolution_tools(executor);
  // Both the wrapper and the inner factory tool are compared by pointer. This shows that neither
  // is reused between calls.
  EXPECT_NE(first[0], second[0]);
  EXPECT_NE(wrapper(first[0])->tool, wrapper(second[0])->tool);
}

TEST_F(ToolPickerTest, ValidationLogsAndClamps) {
  // Each case gives the input fields, the rounds and threshold expected after validation, and
  // every captured line in order.
  struct Case {
    const char* what;
    EvolutionToolConfig::Fields fields;
    int rounds;
    int threshold;
    std::vector<std::string> lines;
  };
  // Prefixes for full lines at warning and info level from the picker's logger.
  const std::string W = "WARNING " + std::string(kLogger) + ": ";
  const std::string I = "INFO " + std::string(kLogger) + ": ";
  // Key cases include -4 rounds being compared with the clamped 1 and 31 rounds against the
  // default total of 30. They also cover totals whose exact sum passes LLONG_MAX or LLONG_MIN: 0
  // warns against 6, and LLONG_MIN minus 1 prints clamped.
  const Case cases[] = {
      {"defaults", {}, 3, 200000, {}},
      {"zero rounds", {.max_tool_rounds = 0}, 1, 200000, {W + "max_tool_rounds < 1, setting to 1"}},
      {"negative rounds compare limits with 1",
       {.max_tool_rounds = -4, .tool_call_limits = ToolCallLimits{{"glob", 0}}},
       1,
       200000,
       {W + "max_tool_rounds < 1, setting to 1",
        W + "tool_call_limits total (0) < max_tool_rounds (1), agent may hit limits before reaching max rounds"}},
      {"five rounds", {.max_tool_rounds = 5}, 5, 200000, {}},
      {"six rounds", {.max_tool_rounds = 6}, 6, 200000,
       {I + "max_tool_rounds > 5, ensure you understand the cost implications"}},
      {"ten rounds", {.max_tool_rounds = 10}, 10, 200000,
       {I + "max_tool_rounds > 5, ensure you understand the cost implications"}},
      {"eleven rounds", {.max_tool_rounds = 11}, 11, 200000, {W + "max_tool_rounds > 10, this may be excessive"}},
      {"default limits and 31 rounds",
       {.max_tool_rounds = 31},
       31,
       200000,
       {W + "max_tool_rounds > 10, this may be excessive",
        W + "tool_call_limits total (30) < max_tool_rounds (31), agent may hit limits before reaching max rounds"}},
      {"threshold 999", {.result_summarization_threshold = 999}, 3, 1000,
       {W + "result_summarization_threshold=999 < 1000 chars is too small, setting to 1000"}},
      {"threshold 1000", {.result_summarization_threshold = 1000}, 3, 1000, {}},
      {"empty limits: no total check", {.max_tool_rounds = 4, .tool_call_limits = ToolCallLimits{}}, 4, 200000, {}},
      {"single limit below rounds", {.tool_call_limits = ToolCallLimits{{"file_read", 2}}}, 3, 200000,
       {W + "tool_call_limits total (2) < max_tool_rounds (3), agent may hit limits before reaching max rounds"}},
      {"total equal to rounds", {.tool_call_limits = ToolCallLimits{{"grep", 3}}}, 3, 200000, {}},
      {"total past the largest integer is above the rounds",
       {.tool_call_limits = ToolCallLimits{{"grep", LLONG_MAX}, {"glob", 1}, {"file_read", 15}}}, 3, 200000, {}},
      {"a sum that passes the largest integer on the way is exact",
       {.max_tool_rounds = 6, .tool_call_limits = ToolCallLimits{{"grep", LLONG_MAX}, {"glob", 1}, {"web", LLONG_MIN}}},
       6, 200000,
       {I + "max_tool_rounds > 5, ensure you understand the cost implications",
        W + "tool_call_limits total (0) < max_tool_rounds (6), agent may hit limits before reaching max rounds"}},
      {"total past the smallest integer is held there",
       {.tool_call_limits = ToolCallLimits{{"grep", LLONG_MIN}, {"glob", -1}}}, 3, 200000,
       {W + "tool_call_limits total (-9223372036854775808) < max_tool_rounds (3), agent may hit limits before "
            "reaching max rounds"}},
  };
  // Logs are cleared per case because each construction may log.
  for (const auto& c : cases) {
    logs.clear();
    // The record is built through the Fields constructor, which runs validation.
    const EvolutionToolConfig config(c.fields);
    EXPECT_EQ(config.max_tool_rounds, c.rounds) << c.what;
    EXPECT_EQ(config.result_summarization_threshold, c.threshold) << c.what;
    EXPECT_EQ(logs.lines(), c.lines) << c.what;
  }
}

TEST_F(ToolPickerTest, LimitsDefaultToOwnCopiesAndGivenMappingsStay) {
  EvolutionToolConfig first;
  EvolutionToolConfig second;
  EXPECT_EQ(first.tool_call_limits, default_tool_call_limits());
  // Changing one record's limits must leave other records and later defaults unchanged. This shows
  // that each record owns a separate copy.
  first.tool_call_limits->front().second = 99;
  first.tool_call_limits->emplace_back("extra", 1);
  EXPECT_EQ(second.tool_call_limits, default_tool_call_limits());
  EXPECT_EQ(EvolutionToolConfig().tool_call_limits, default_tool_call_limits());
  EXPECT_EQ(default_tool_call_limits(),
            (ToolCallLimits{{"web_search", 3}, {"file_read", 15}, {"glob", 5}, {"grep", 5}, {"web_fetch", 2}}));

  // A given empty mapping is not replaced by the defaults.
  EXPECT_EQ(EvolutionToolConfig({.tool_call_limits = ToolCallLimits{}}).tool_call_limits, ToolCallLimits{});
  EXPECT_EQ(EvolutionToolConfig({.tool_call_limits = ToolCallLimits{{"file_read", 2}}}).tool_call_limits,
            (ToolCallLimits{{"file_read", 2}}));
}

TEST_F(ToolPickerTest, PositionalFieldsInOrder) {
  // Every argument is set to a non-default value in declaration order, so a swapped parameter
  // would show up.
  const EvolutionToolConfig c(4, ToolCallLimits{{"glob", 9}}, false, true, true, 5000, false);
  EXPECT_EQ(c.max_tool_rounds, 4);
  EXPECT_EQ(c.tool_call_limits, (ToolCallLimits{{"glob", 9}}));
  EXPECT_FALSE(c.enable_smart_error_handling);
  EXPECT_TRUE(c.enable_grep);
  EXPECT_TRUE(c.enable_web_fetch);
  EXPECT_EQ(c.result_summarization_threshold, 5000);
  EXPECT_FALSE(c.enable_result_summarization);
}

TEST_F(ToolPickerTest, LaterChangesAreNotValidated) {
  EvolutionToolConfig c;
  logs.clear();
  // Zero rounds assigned after construction is not clamped. Copying the record into the call does
  // not validate again either, so only the creation line appears.
  c.max_tool_rounds = 0;
  const auto tools = create_evolution_tools(executor, std::nullopt, c);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Created Evolution tool set: 2 tools (smart_error=True)"});
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::execution
