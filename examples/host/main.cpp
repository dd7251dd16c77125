// The example host: loads every module library by its dotted name, then runs
// the system's main roads over sample input, as the agent harness would.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "conversation.hpp"
#include "module_loader.hpp"
#include "orvo_module_list.hpp"
#include "roads.hpp"
#include "support/logging.hpp"

int main(int argc, char** argv) {
  std::string lib_dir(orvo_build::kLibDir);
  if (const char* env = std::getenv("ORVO_LIB_DIR")) lib_dir = env;
  std::string data_dir = argc > 1 ? argv[1] : orvo_host::sample_data_dir();

  int failures = 0;
  for (const auto& report : orvo_host::load_all_modules(lib_dir)) {
    if (report.ok) {
      std::printf("loaded %s\n", report.module.c_str());
    } else {
      std::printf("FAILED %s: %s\n", report.module.c_str(), report.error.c_str());
      ++failures;
    }
  }

  try {
    if (!orvo_host::run_context_road(data_dir)) ++failures;
    if (!orvo_host::run_skill_road()) ++failures;
    if (!orvo_host::run_memory_road()) ++failures;
  } catch (const std::exception& e) {
    std::printf("FAILED road: %s\n", e.what());
    ++failures;
  }
  return failures ? EXIT_FAILURE : EXIT_SUCCESS;
}
