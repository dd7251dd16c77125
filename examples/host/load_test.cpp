/*
 * Checks that every module library the build lists loads from the build's library folder, printing
 * the loader's message for each failure.
 */
#include <gtest/gtest.h>

#include "module_loader.hpp"
#include "orvo_module_list.hpp"

TEST(ModuleLoading, EveryModuleLoadsByItsDottedName) {
  for (const auto& report : orvo_host::load_all_modules(std::string(orvo_build::kLibDir))) {
    EXPECT_TRUE(report.ok) << report.module << ": " << report.error;
  }
}
