#include "orvo_agent_harness/toolkits/memory/cognitive/cognitive.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace orvo_agent_harness::toolkits::memory::cognitive {
namespace {

TEST(CognitivePackage, ExportsExactlyTheTwoNamesInOrder) {
  EXPECT_EQ(EXPORTS, (std::array<std::string_view, 2>{"CognitiveConsolidator", "ConsolidationResult"}));
}

// Loading the package by its library name brings in the consolidator: the
// consolidator's functions are found through the package's handle.
TEST(CognitivePackage, LoadingThePackageLoadsTheConsolidator) {
  const std::string path = std::string(ORVO_LIB_DIR) + "/liborvo_agent_harness.toolkits.memory.cognitive.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // ConsolidationResult::to_dict() const
  EXPECT_NE(dlsym(handle, "_ZNK18orvo_agent_harness8toolkits6memory9cognitive19ConsolidationResult7to_dictB5cxx11Ev"),
            nullptr);
  dlclose(handle);
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::memory::cognitive
