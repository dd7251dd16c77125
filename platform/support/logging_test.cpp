/*
 * Tests the logger registry and its sinks. The registry must hand back one object per name, even
 * when several threads request a new name at once. Records must carry exact lines built with the
 * host's % formatting, exception texts must be attached, and messages() must filter by the
 * dotted-name hierarchy. Further tests cover records from several threads, nested captures, the
 * stderr sink when no capture is alive, and bad formats that are reported instead of thrown. Most
 * tests attach a LogCapture first, which diverts every record from stderr. The stderr tests
 * capture gtest's stderr stream instead.
 */
#include "support/logging.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/value.hpp"

namespace {

using support::get_logger;
using support::Level;
using support::LogCapture;
using Lines = std::vector<std::string>;

TEST(LoggingTest, SameNameGivesTheSameLogger) {
  support::Logger& a = get_logger("orvo_agent_harness.test.same");
  EXPECT_EQ(&a, &get_logger("orvo_agent_harness.test.same"));
  EXPECT_NE(&a, &get_logger("orvo_agent_harness.test.other"));
  EXPECT_EQ(a.name(), "orvo_agent_harness.test.same");
  // An empty name is mapped to "root" before the lookup.
  EXPECT_EQ(get_logger("").name(), "root");

  // Eight threads race to create a name not yet registered. The registry mutex must give all of
  // them the same pointer.
  std::vector<support::Logger*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &get_logger("orvo_agent_harness.test.threads"); });
  }
  for (auto& t : threads) t.join();
  for (support::Logger* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(LoggingTest, CaptureRecordsExactLines) {
  LogCapture capture;
  support::Logger& log = get_logger("orvo_agent_harness.agent.skills.evolution.infra.monitor");
  // Recorded although below the default INFO stderr level, because a live capture enables every
  // level.
  log.debug("checked %d tools", 4);
  // 12.25 is exact in binary, so %.1f rounds the tie to even and gives 12.2. "%%" becomes a
  // literal percent sign.
  log.info("[MetricMonitor] %s: error rate %.1f%% (%d/%d)", "bash", 12.25, 1, 8);
  // %r of a text containing a single quote uses double quotes, and %s of true prints True.
  log.warning("[ToolDegradation] %r degraded: %s", "it's", true);
  log.error("nothing to format 100%");  // no arguments: the text is kept as it is
  // A Value prints as the host's str of the parsed object: 1.0 keeps its decimal point, and null
  // becomes None.
  log.log(Level::info, "meta %s", support::Value::parse(R"({"k": [1.0, null]})"));

  EXPECT_EQ(capture.lines(),
            (Lines{
                "DEBUG orvo_agent_harness.agent.skills.evolution.infra.monitor: checked 4 tools",
                "INFO orvo_agent_harness.agent.skills.evolution.infra.monitor: [MetricMonitor] bash: error rate 12.2% (1/8)",
                "WARNING orvo_agent_harness.agent.skills.evolution.infra.monitor: [ToolDegradation] \"it's\" degraded: True",
                "ERROR orvo_agent_harness.agent.skills.evolution.infra.monitor: nothing to format 100%",
                "INFO orvo_agent_harness.agent.skills.evolution.infra.monitor: meta {'k': [1.0, None]}",
            }));
  // Reading records() directly is fine here because no other thread is logging.
  ASSERT_EQ(capture.records().size(), 5u);
  EXPECT_EQ(capture.records()[2].level, Level::warning);
  EXPECT_EQ(capture.records()[2].logger, "orvo_agent_harness.agent.skills.evolution.infra.monitor");
  EXPECT_EQ(capture.records()[2].exc_text, "");
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LoggingTest, LogExcAttachesTheExceptionText) {
  LogCapture capture;
  support::Logger& log = get_logger("orvo_agent_harness.test.exc");
  // invalid_argument is reported under the host's name ValueError, and %r quotes 's1'.
  log.log_exc(Level::error, std::make_exception_ptr(std::invalid_argument("bad input")), "save of %r failed", "s1");
  // An empty what() leaves only the type name.
  log.log_exc(Level::warning, std::make_exception_ptr(std::runtime_error("")), "no text");
  // A thrown int has no what(), so its demangled type name is the whole text.
  log.log_exc(Level::error, std::make_exception_ptr(42), "not a std exception");
  log.log_exc(Level::error, nullptr, "nothing attached");
  const auto& r = capture.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].message, "save of 's1' failed");
  EXPECT_EQ(r[0].exc_text, "ValueError: bad input");
  EXPECT_EQ(r[1].exc_text, "RuntimeError");
  EXPECT_EQ(r[2].exc_text, "int");
  EXPECT_EQ(r[3].exc_text, "");
}

// "a.ab" must not count as "a.b": the name has to continue with a dot right after the prefix.
TEST(LoggingTest, MessagesFilterByLoggerTree) {
  LogCapture capture;
  get_logger("orvo_agent_harness.a").info("a");
  get_logger("orvo_agent_harness.a.b").info("a.b");
  get_logger("orvo_agent_harness.ab").info("ab");
  EXPECT_EQ(capture.messages("orvo_agent_harness.a"), (Lines{"a", "a.b"}));
  EXPECT_EQ(capture.messages("orvo_agent_harness.ab"), (Lines{"ab"}));
  EXPECT_EQ(capture.messages(), (Lines{"a", "a.b", "ab"}));
}

// 4 threads × 100 records = 400. Each thread logs sequentially, so its own records keep their
// order even though the threads interleave.
TEST(LoggingTest, CapturesRecordsFromWorkerThreads) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      support::Logger& log = get_logger("orvo_agent_harness.test.worker" + std::to_string(t));
      for (int i = 0; i < 100; ++i) log.info("item %d", i);
    });
  }
  for (auto& th : threads) th.join();
  // Reading records() is fine only after every worker has joined.
  EXPECT_EQ(capture.records().size(), 400u);
  const Lines mine = capture.messages("orvo_agent_harness.test.worker2");
  ASSERT_EQ(mine.size(), 100u);
  EXPECT_EQ(mine.front(), "item 0");
  EXPECT_EQ(mine.back(), "item 99");
}

// The inner capture sees only records logged while it is alive, and the outer one sees both.
TEST(LoggingTest, EveryLiveCaptureSeesEveryRecord) {
  LogCapture outer;
  get_logger("orvo_agent_harness.test.nested").info("one");
  {
    LogCapture inner;
    get_logger("orvo_agent_harness.test.nested").info("two");
    EXPECT_EQ(inner.messages(), (Lines{"two"}));
  }
  EXPECT_EQ(outer.messages(), (Lines{"one", "two"}));
}

// Must run with no capture alive. The debug record is dropped by the INFO threshold, and the
// exception text follows on its own line.
TEST(LoggingTest, StderrSinkWritesInfoAndAboveWhenNoCaptureIsAlive) {
  support::Logger& log = get_logger("orvo_agent_harness.test.stderr");
  testing::internal::CaptureStderr();
  log.debug("hidden %d", 1);
  log.info("shown %d", 2);
  log.log_exc(Level::error, std::make_exception_ptr(std::runtime_error("boom")), "failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO orvo_agent_harness.test.stderr: shown 2\n"
            "ERROR orvo_agent_harness.test.stderr: failed\n"
            "RuntimeError: boom\n");

  // While a capture is alive, stderr stays empty even at ERROR level.
  testing::internal::CaptureStderr();
  {
    LogCapture capture;
    log.error("captured, not printed");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A failed format is reported on stderr and the record is dropped, so the capture receives
// nothing. A single argument prints with a trailing comma, as the host's one-element tuple does.
TEST(LoggingTest, BadFormatIsReportedAndDoesNotThrow) {
  LogCapture capture;
  support::Logger& log = get_logger("orvo_agent_harness.test.badformat");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log.info("%d items", "many"));
  EXPECT_NO_THROW(log.info("%s and %s", 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "--- Logging error ---\n"
            "TypeError: %d format: a real number is required, not str\n"
            "Logger: orvo_agent_harness.test.badformat\n"
            "Message: '%d items'\n"
            "Arguments: ('many',)\n"
            "--- Logging error ---\n"
            "TypeError: not enough arguments for format string\n"
            "Logger: orvo_agent_harness.test.badformat\n"
            "Message: '%s and %s'\n"
            "Arguments: (1,)\n");
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
