/*
 * Tests the built-in authentication detector, the fields of APIStatusError, and both test seams.
 * Each case's error is stored as an exception_ptr and rethrown, so detect_auth_failure and
 * get_auth_error_hint receive it as a const std::exception&, as a caller that caught it would. The
 * seam test installs a detector and a hint, checks that they answer, then clears both with empty
 * functions and checks that the built-in answers return.
 */
#include "orvo_agent_harness/observability/auth_detector.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace orvo_agent_harness::observability {
namespace {

TEST(AuthDetectorTest, RecognisesStatusesAndPhrases) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool expected;
  };
  // The error's own status is nullopt here, so only the response's status can match.
  auto answered = [](int status) {
    return std::make_exception_ptr(
        APIStatusError("no", std::nullopt, std::make_shared<APIResponse>(APIResponse{.status_code = status})));
  };
  // "boom" with 500 holds no phrase, so it is not an authentication failure; "401 Unauthorized" is
  // a plain runtime_error without any status and matches only through its "unauthorized" phrase.
  const std::vector<Case> cases = {
      {"401", std::make_exception_ptr(APIStatusError("denied", 401)), true},
      {"403 of the response", answered(403), true},
      {"500", std::make_exception_ptr(APIStatusError("boom", 500)), false},
      {"phrase in any case", std::make_exception_ptr(std::runtime_error("Invalid API Key supplied")), true},
      {"unauthorized", std::make_exception_ptr(std::runtime_error("401 Unauthorized")), true},
      {"plain error", std::make_exception_ptr(std::runtime_error("connection reset")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(detect_auth_failure(error), c.expected);
      EXPECT_FALSE(get_auth_error_hint(error).empty());
    }
  }
}

TEST(AuthDetectorTest, ErrorKeepsItsStatusAndPrintsItsTypeName) {
  // The status 0 is kept as given, not replaced by the response's 502; status_of would still read
  // 502 through the fallback.
  const APIStatusError error("gateway", 0, std::make_shared<APIResponse>(APIResponse{.status_code = 502}));
  EXPECT_STREQ(error.what(), "gateway");
  EXPECT_EQ(error.status_code, 0);
  EXPECT_EQ(error.response->status_code, 502);
  EXPECT_EQ(support::type_name(error), "APIStatusError");
}

TEST(AuthDetectorTest, SeamsAnswerAndRestore) {
  const std::runtime_error error("connection reset");
  set_auth_detector_for_testing([](const std::exception&) { return true; });
  set_auth_error_hint_for_testing([](const std::exception& e) { return std::string("hint: ") + e.what(); });
  EXPECT_TRUE(detect_auth_failure(error));
  EXPECT_EQ(get_auth_error_hint(error), "hint: connection reset");
  // Empty functions restore the built-in logic; the previous seams that these calls return are
  // discarded.
  set_auth_detector_for_testing({});
  set_auth_error_hint_for_testing({});
  // "connection reset" has no status and contains no phrase, so the built-in detector says false
  // and the hint is the generic key text.
  EXPECT_FALSE(detect_auth_failure(error));
  EXPECT_EQ(get_auth_error_hint(error), "Check the API key configured for this model provider");
}

}  // namespace
}  // namespace orvo_agent_harness::observability
