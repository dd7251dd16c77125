/*
 * Tests of the breakpoint checks against a scripted token estimator and a captured log. The
 * fixture swaps the host estimator for one that sums per-message weights keyed by message address
 * and records each stretch it is asked about. Tests can therefore assert both the kept indices and
 * exactly which stretches were measured. Log assertions compare the level and exact text of this
 * module's lines only, with m1, m2 and m3 rebuilding the distance messages. TearDown restores the
 * previous estimator after every test.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_marker_checker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_optimizer.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

using support::Level;

// Records are filtered by this name, so lines from other loggers never disturb the expected lists.
constexpr const char* LOGGER = "orvo_agent_harness.agent.context_management.pipeline.processors.cache_marker_checker";
// Test data is built relative to MIN; several expectations, such as M2 for a 6-token stretch, hold
// only while MIN exceeds those few default tokens.
const std::int64_t MIN = ANTHROPIC_MIN_CACHEABLE_TOKENS;

// One captured record reduced to level and text; the defaulted == lets whole vectors of lines be
// compared with EXPECT_EQ.
struct Line {
  Level level;
  std::string text;
  bool operator==(const Line&) const = default;
};

// gtest finds this PrintTo by argument-dependent lookup and uses it to show a Line readably in
// failure messages.
void PrintTo(const Line& line, std::ostream* out) {
  *out << support::level_name(line.level) << " " << line.text;
}

// N messages and a scripted estimator: each message weighs the tokens given
// for its index (default 1); every call is recorded as the first and last
// index of the stretch it was given.
class CacheMarkerChecker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda looks messages up by address with at(), so it throws for any message not built by
    // messages(); an empty stretch weighs 0 and is recorded as (-1, -1).
    previous_ = utils::set_token_estimator_for_testing([this](const chat::Messages& stretch) {
      std::int64_t total = 0;
      for (const auto& message : stretch) total += weight_.at(message.get());
      calls_.emplace_back(stretch.empty() ? -1 : index_.at(stretch.front().get()),
                          stretch.empty() ? -1 : index_.at(stretch.back().get()));
      return total;
    });
  }
  // Restores the saved estimator even when a test installed its own after SetUp.
  void TearDown() override { utils::set_token_estimator_for_testing(previous_); }

  // Indices missing from tokens weigh 1; for example, messages(5, {{2, MIN}}) makes the stretch
  // 0..4 weigh MIN + 4.
  chat::Messages messages(int count, std::map<int, std::int64_t> tokens = {}) {
    chat::Messages list;
    for (int i = 0; i < count; ++i) {
      auto message = std::make_shared<chat::HumanMessage>("m" + std::to_string(i));
      index_[message.get()] = i;
      weight_[message.get()] = tokens.count(i) ? tokens[i] : 1;
      list.push_back(message);
    }
    // Holding every built list for the whole test keeps each message alive, so no later message
    // can reuse an address still keyed in index_ and weight_.
    keep_.push_back(list);
    return list;
  }

  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& record : capture_.records()) {
      if (record.logger == LOGGER) out.push_back({record.level, record.message});
    }
    return out;
  }

  support::LogCapture capture_;
  // One (first, last) index pair per estimator call, in call order.
  std::vector<std::pair<int, int>> calls_;
  std::map<const chat::BaseMessage*, int> index_;
  std::map<const chat::BaseMessage*, std::int64_t> weight_;
  std::vector<chat::Messages> keep_;
  utils::TokenEstimator previous_;
};

std::string m1(int bp, std::int64_t tokens) {
  return " [ExplicitCache] 最后消息断点 #" + std::to_string(bp) + " 距离较近 (" + std::to_string(tokens) + " < " +
         std::to_string(MIN) + " tokens)，但仍保留（增量缓存核心）";
}
std::string m2(int bp, std::int64_t tokens, int gap, int min_gap) {
  return " [ExplicitCache] 断点 #" + std::to_string(bp) + " token 不足 (" + std::to_string(tokens) + " < " +
         std::to_string(MIN) + ")，但消息间隔满足 (" + std::to_string(gap) + " >= " + std::to_string(min_gap) +
         ")，保留";
}
std::string m3(int bp, std::int64_t tokens, int gap) {
  return " [ExplicitCache] 断点 #" + std::to_string(bp) + " 间隔过小 (tokens=" + std::to_string(tokens) +
         ", messages=" + std::to_string(gap) + ")，跳过";
}

TEST_F(CacheMarkerChecker, EmptyCandidatesGiveNothingWithoutWork) {
  // Each of these calls returns before any estimator call: no candidates, no in-range candidate,
  // or an empty message list that makes every index invalid.
  EXPECT_EQ(validate_breakpoints({}, messages(5), 2, 4), std::vector<int>{});
  EXPECT_EQ(validate_breakpoints({-1, 7}, messages(5), 2, 4), std::vector<int>{});
  EXPECT_EQ(validate_breakpoints({0, 1}, {}, 2, 4), std::vector<int>{});
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(CacheMarkerChecker, RepeatsAndOutOfRangeIndicesVanishSilently) {
  const chat::Messages list = messages(8);
  // dedup_and_sort keeps out-of-range values and filter_invalid keeps repeats and input order;
  // only their combination gives {0, 5}.
  EXPECT_EQ(dedup_and_sort({5, 0, 5, -1, 8}), (std::vector<int>{-1, 0, 5, 8}));
  EXPECT_EQ(filter_invalid({5, 0, 5, -1, 8}, list), (std::vector<int>{5, 0, 5}));
  EXPECT_EQ(validate_breakpoints({5, 0, 5, -1, 8}, list, 1, 4), (std::vector<int>{0, 5}));
  EXPECT_EQ(calls_, (std::vector<std::pair<int, int>>{{0, 5}}));
  // Stretch 0..5 weighs 6 tokens, below MIN, and 5 is not the newest index (7). Its gap of 5 meets
  // the minimum of 1, so the candidate is kept with M2.
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::debug, m2(5, 6, 5, 1)}}));
}

TEST_F(CacheMarkerChecker, SingleCandidateIsReturnedUnchanged) {
  // One candidate needs no distance check, and a count of 1 is within a limit of 1.
  EXPECT_EQ(validate_breakpoints({3}, messages(5), 2, 1), std::vector<int>{3});
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(lines().empty());
}

// Index 4 is the newest of 5 messages; with a gap of 4 under the minimum of 10, any other
// candidate would be dropped here.
TEST_F(CacheMarkerChecker, NewestMessageIsAlwaysKept) {
  // Short stretch: kept with M1.
  EXPECT_EQ(validate_breakpoints({0, 4}, messages(5), 10, 4), (std::vector<int>{0, 4}));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::debug, m1(4, 5)}}));
  capture_.clear();
  // A stretch of MIN tokens or more: kept without a log.
  EXPECT_EQ(validate_breakpoints({0, 4}, messages(5, {{2, MIN}}), 10, 4), (std::vector<int>{0, 4}));
  // Message 2 alone weighs MIN, so the stretch reaches MIN + 4 and M1 is not logged.
  EXPECT_TRUE(lines().empty());
}

TEST_F(CacheMarkerChecker, DistanceThresholdsAreInclusive) {
  struct Case {
    const char* behaviour;
    std::map<int, std::int64_t> tokens;
    int min_gap;
    std::vector<int> result;
    std::vector<Line> lines;
  };
  // Candidates [0, 3] of 10 messages; the stretch 0..3 holds 3 tokens plus
  // the extra weight given to message 1.
  const Case cases[] = {
      {"exactly MIN tokens: kept, no log", {{1, MIN - 3}}, 5, {0, 3}, {}},
      {"one token short, gap exactly the minimum: M2", {{1, MIN - 4}}, 3, {0, 3},
       {{Level::debug, m2(3, MIN - 1, 3, 3)}}},
      {"one token short, gap below the minimum: M3", {{1, MIN - 4}}, 4, {0},
       {{Level::warning, m3(3, MIN - 1, 3)}}},
      {"gap minimum of 1 keeps every candidate", {}, 1, {0, 3}, {{Level::debug, m2(3, 4, 3, 1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // Clearing between cases keeps each comparison to its own lines; every case also builds a
    // fresh list with its own weights.
    capture_.clear();
    EXPECT_EQ(validate_breakpoints({0, 3}, messages(10, c.tokens), c.min_gap, 4), c.result);
    EXPECT_EQ(lines(), c.lines);
  }
}

TEST_F(CacheMarkerChecker, DroppedCandidatesDoNotMoveTheReferencePoint) {
  // Candidate 1 is dropped (2 tokens, gap 1 < 2), so candidate 2 is measured from 0, not from 1.
  // Stretch 0..2 weighs 3 tokens with a gap of 2, so it is kept with M2.
  EXPECT_EQ(validate_breakpoints({0, 1, 2}, messages(10), 2, 4), (std::vector<int>{0, 2}));
  EXPECT_EQ(calls_, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}}));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::warning, m3(1, 2, 1)}, {Level::debug, m2(2, 3, 2, 2)}}));
}

TEST_F(CacheMarkerChecker, EstimatorIsCalledOncePerCandidateAfterTheFirst) {
  // Every kept breakpoint sits on a MIN-weight message, so each stretch, which starts at the
  // previously kept index, reaches MIN and is kept silently, index 9 included.
  const chat::Messages list = messages(10, {{0, MIN}, {3, MIN}, {5, MIN}, {7, MIN}});
  EXPECT_EQ(validate_token_distances({0, 3, 5, 7, 9}, list, 2), (std::vector<int>{0, 3, 5, 7, 9}));
  EXPECT_EQ(calls_, (std::vector<std::pair<int, int>>{{0, 3}, {3, 5}, {5, 7}, {7, 9}}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(CacheMarkerChecker, CapKeepsFirstEarliestProtectiveAndNewest) {
  const chat::Messages list = messages(10, {{0, MIN}, {3, MIN}, {5, MIN}, {7, MIN}});
  // The input sorts to {0, 3, 5, 7, 9}, and all five survive the distance step. The cap of 4 keeps
  // 0, the two earliest middle entries 3 and 5, and 9, dropping 7.
  EXPECT_EQ(validate_breakpoints({9, 7, 5, 3, 0}, list, 2, 4), (std::vector<int>{0, 3, 5, 9}));
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {Level::warning,
                          " [ExplicitCache] 断点数超限 (5 > 4)，智能保留: System(#0) + 2个保护断点 + 最后消息(#9)"}}));
  capture_.clear();
  // With a limit of 2 no middle entry fits, since max - 2 is 0.
  EXPECT_EQ(validate_breakpoints({0, 3, 5, 7, 9}, list, 2, 2), (std::vector<int>{0, 9}));
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {Level::warning,
                          " [ExplicitCache] 断点数超限 (5 > 2)，智能保留: System(#0) + 0个保护断点 + 最后消息(#9)"}}));
}

TEST_F(CacheMarkerChecker, CapWithoutTheNewestMessageKeepsTheFirstAndReportsIt) {
  const chat::Messages list = messages(12, {{0, MIN}, {3, MIN}, {5, MIN}, {7, MIN}});
  // With 12 messages the newest index is 11, so 9 is an ordinary breakpoint. The cap finds no
  // newest entry, takes the first four and reports the uncut list in the error line.
  EXPECT_EQ(validate_breakpoints({0, 3, 5, 7, 9}, list, 2, 4), (std::vector<int>{0, 3, 5, 7}));
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::warning, " [ExplicitCache] 断点数超限 (5 > 4)，保留前 4 个（注意：可能缺少最后消息断点）"},
                {Level::error,
                 " [ExplicitCache] 异常：最后消息断点未在验证列表中，这可能导致增量缓存失效！breakpoints=[0, 3, 5, 7, "
                 "9], last_msg_idx=11"}}));
}

TEST_F(CacheMarkerChecker, CapLeavesShortListsAlone) {
  const chat::Messages list = messages(10, {{0, MIN}, {3, MIN}, {5, MIN}});
  // Four breakpoints meet the limit of 4, so the cap logs nothing; 9 passes silently because
  // stretch 5..9 holds message 5's MIN tokens.
  EXPECT_EQ(validate_breakpoints({0, 3, 5, 9}, list, 2, 4), (std::vector<int>{0, 3, 5, 9}));
  // A list within the limit comes back exactly as given, unsorted order included.
  EXPECT_EQ(enforce_max_breakpoints({7, 2, 5}, list, 3), (std::vector<int>{7, 2, 5}));
  EXPECT_TRUE(lines().empty());
}

// Limits below 2 never give more breakpoints than allowed: they take the
// plain cut (the first ones), and say so with the limit applied (a negative
// one keeps none). The error line is for a newest-message breakpoint that
// was never among the candidates, not for one the cut removed.
TEST_F(CacheMarkerChecker, LimitsBelowTwoNeverExceedTheLimit) {
  const chat::Messages list = messages(10);
  const std::string missing_newest =
      " [ExplicitCache] 异常：最后消息断点未在验证列表中，这可能导致增量缓存失效！breakpoints=[0, 3, 5], "
      "last_msg_idx=9";
  auto kept_first = [](int count, int limit) {
    return " [ExplicitCache] 断点数超限 (" + std::to_string(count) + " > " + std::to_string(limit) + ")，保留前 " +
           std::to_string(limit) + " 个（注意：可能缺少最后消息断点）";
  };
  struct Case {
    std::vector<int> candidates;
    int max_breakpoints;
    std::vector<int> result;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {{0, 3, 5, 9}, 1, {0}, {{Level::warning, kept_first(4, 1)}}},
      {{0, 3, 5, 9}, 0, {}, {{Level::warning, kept_first(4, 0)}}},
      {{0, 3, 5, 9}, -2, {}, {{Level::warning, kept_first(4, 0)}}},
      {{0, 3, 5}, 1, {0}, {{Level::warning, kept_first(3, 1)}, {Level::error, missing_newest}}},
      {{0, 3, 5}, -2, {}, {{Level::warning, kept_first(3, 0)}, {Level::error, missing_newest}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.candidates) + " limit " + std::to_string(c.max_breakpoints));
    capture_.clear();
    // {0, 3, 5, 9} contains the newest index 9, so no error line follows even when the cut removes
    // it; {0, 3, 5} never had it, so the error lists the uncut candidates.
    EXPECT_EQ(enforce_max_breakpoints(c.candidates, list, c.max_breakpoints), c.result);
    EXPECT_EQ(lines(), c.lines);
  }
}

TEST_F(CacheMarkerChecker, ResultHoldsTheFirstAndTheNewestWhateverTheCandidates) {
  const chat::Messages list = messages(20);
  const std::vector<std::vector<int>> candidate_sets = {
      {19, 0, 1, 2, 3, 4, 5}, {2, 4, 6, 8, 10, 12, 19}, {5, 19, 19, -4, 30, 6, 7, 8}};
  for (const auto& candidates : candidate_sets) {
    for (int gap : {0, 1, 3}) {
      for (int max_breakpoints : {2, 3, 4}) {
        // The third set reduces to {5, 6, 7, 8, 19} before the distance step. For limits of 2 to 4
        // any cut takes the first-and-last form, so 19 always ends the result.
        const std::vector<int> result = validate_breakpoints(candidates, list, gap, max_breakpoints);
        SCOPED_TRACE(::testing::PrintToString(candidates) + " gap " + std::to_string(gap) + " max " +
                     std::to_string(max_breakpoints));
        // ASSERT ends the test on an empty result, since front() and back() below would be
        // undefined on it.
        ASSERT_FALSE(result.empty());
        EXPECT_LE(result.size(), static_cast<size_t>(max_breakpoints));
        EXPECT_TRUE(std::is_sorted(result.begin(), result.end()));
        EXPECT_EQ(std::adjacent_find(result.begin(), result.end()), result.end());
        EXPECT_EQ(result.front(), filter_invalid(dedup_and_sort(candidates), list).front());
        EXPECT_EQ(result.back(), 19);
      }
    }
  }
}

TEST_F(CacheMarkerChecker, DirectCallsWithOddInputDoNotCrash) {
  // An empty list returns before front() is read.
  EXPECT_EQ(validate_token_distances({}, messages(3), 1), std::vector<int>{});
  capture_.clear();
  calls_.clear();
  // Not ascending: the stretch from the later to the earlier index is empty.
  EXPECT_EQ(validate_token_distances({2, 0}, messages(3), 5), (std::vector<int>{2}));
  // slice(2, 1) is empty, so the estimator sees no messages and returns 0. The gap 0 - 2 = -2 is
  // below 5, so 0 is dropped with M3.
  EXPECT_EQ(calls_, (std::vector<std::pair<int, int>>{{-1, -1}}));
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::warning, m3(0, 0, -2)}}));
}

TEST_F(CacheMarkerChecker, EstimatorErrorsReachTheCaller) {
  // This replaces the fixture's estimator for this test only; TearDown still restores the one
  // saved in SetUp.
  utils::set_token_estimator_for_testing([](const chat::Messages&) -> std::int64_t {
    throw std::runtime_error("estimator down");
  });
  // Nothing on the path catches, so the exception escapes on the first distance measurement,
  // stretch 0..2.
  EXPECT_THROW(validate_breakpoints({0, 2}, messages(3), 1, 4), std::runtime_error);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
