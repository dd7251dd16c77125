// The example host: loads every module library by its dotted name and runs
// the system's main roads over sample input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "module_loader.hpp"
#include "orvo_module_list.hpp"

int main(int argc, char** argv) {
  std::string lib_dir(orvo_build::kLibDir);
  if (const char* env = std::getenv("ORVO_LIB_DIR")) lib_dir = env;
  if (argc > 1) lib_dir = argv[1];

  int failures = 0;
  for (const auto& report : orvo_host::load_all_modules(lib_dir)) {
    if (report.ok) {
      std::printf("loaded %s\n", report.module.c_str());
    } else {
      std::printf("FAILED %s: %s\n", report.module.c_str(), report.error.c_str());
      ++failures;
    }
  }
  if (failures) return EXIT_FAILURE;
  return EXIT_SUCCESS;
}
