#include "orvo_agent_harness/agent/skills/evolution/review/review.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

TEST(ReviewPackage, ExportsExactlyTheThreeNamesInOrder) {
  EXPECT_EQ(EXPORTS, (std::array<std::string_view, 3>{"SkillReviewResult", "prune_trajectory",
                                                      "review_trajectory_with_llm"}));
}

TEST(ReviewPackage, NamesAreThoseOfThePrunerAndTheReviewer) {
  // The package passes the names through: the same function, the same record.
  std::string (*pruner)(const chat::Messages&, std::int64_t, std::int64_t) = &prune_trajectory;
  EXPECT_EQ(pruner({std::make_shared<chat::HumanMessage>("hi")}, 200, 500), "<User>: hi");
  runtime::Task<SkillReviewResult> (*reviewer)(std::string, std::shared_ptr<chat::BaseChatModel>) =
      &review_trajectory_with_llm;
  EXPECT_NE(reviewer, nullptr);
  EXPECT_FALSE(SkillReviewResult{}.should_create_skill);
}

// Loading the package by its library name brings in the pruner and the
// reviewer: their functions are found through the package's handle.
TEST(ReviewPackage, LoadingThePackageLoadsThePrunerAndTheReviewer) {
  // The package's library sits beside the pruner's in the build's library folder.
  Dl_info pruner_info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&prune_trajectory), &pruner_info), 0);
  const std::string lib_dir = std::filesystem::path(pruner_info.dli_fname).parent_path().string();
  const std::string path = lib_dir + "/liborvo_agent_harness.agent.skills.evolution.review.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (void* address : {reinterpret_cast<void*>(&prune_trajectory), reinterpret_cast<void*>(&review_trajectory_with_llm)}) {
    Dl_info info{};
    ASSERT_NE(dladdr(address, &info), 0);
    ASSERT_NE(info.dli_sname, nullptr);
    SCOPED_TRACE(info.dli_sname);
    EXPECT_EQ(dlsym(handle, info.dli_sname), address);
  }
  dlclose(handle);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::review
