// The example host's context road over the recorded runs and over a folder
// that holds a file it cannot read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conversation.hpp"
#include "roads.hpp"
#include "support/logging.hpp"

namespace orvo_host {
namespace {

// The road must print each sample run's summary goal word for word, must never fall back to the
// "[Unable to extract goal]" placeholder, and must report no run with zero completed actions; the
// captured output is attached to each failure so a FAILED line shows up.
TEST(ContextRoad, PrintsEachRunsGoalAndCompletedActions) {
  support::LogCapture quiet;
  // The road reports through printf, so stdout is captured around the call and every check
  // searches that text.
  testing::internal::CaptureStdout();
  const bool ok = run_context_road(sample_data_dir());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << out;
  for (const char* goal :
       {"summary goal: [Deterministic fallback \u2014 verify via files/commands] <pr_description> Consider the "
        "following PR description: Modeling's `separability_matrix` does not compute separability correctly for "
        "nested CompoundModels",
        "summary goal: [Deterministic fallback \u2014 verify via files/commands] <pr_description> Consider the "
        "following PR description: sqlmigrate wraps it's outpout in BEGIN/COMMIT",
        "summary goal: [Deterministic fallback \u2014 verify via files/commands] <pr_description> Consider the "
        "following PR description: pydicom should not define handler, formatter and log level."}) {
    EXPECT_NE(out.find(goal), std::string::npos) << goal << "\n" << out;
  }
  EXPECT_EQ(out.find("[Unable to extract goal]"), std::string::npos) << out;
  EXPECT_EQ(out.find("completed actions: 0"), std::string::npos) << out;
}

// The folder holds a truncated JSON file, one good run and a directory with the run suffix, so two
// reads fail and one succeeds.
TEST(ContextRoad, AFileItCannotReadIsNamedAndTheOtherRunsGoOn) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "context_road_unreadable";
  // Removing first keeps leftovers from an earlier test run from adding or changing files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(sample_data_dir() + "/django__django-11039.traj.json", dir / "b.traj.json");
  // The text stops after the opening bracket, so the file cannot be parsed.
  std::ofstream(dir / "a.traj.json") << "{\"messages\": [";
  std::filesystem::create_directories(dir / "c.traj.json");  // a folder, not a file

  support::LogCapture quiet;
  testing::internal::CaptureStdout();
  const bool ok = run_context_road(dir.string());
  const std::string out = testing::internal::GetCapturedStdout();
  // A single failed run makes the whole road return false, even though b succeeded.
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("FAILED " + (dir / "a.traj.json").string() + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("FAILED " + (dir / "c.traj.json").string() + ": "), std::string::npos) << out;
  // The good run is still summarised, so the failures on a and c did not stop it.
  EXPECT_NE(out.find("b.traj.json: 77 -> "), std::string::npos) << out;
  // This cleanup is still reached when expectations fail, since EXPECT_* never returns early.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvo_host
