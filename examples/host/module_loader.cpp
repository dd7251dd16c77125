/*
 * Opens every module library in the build's list with dlopen and reports, for each one, whether it
 * loaded and otherwise the loader's error text.
 */
#include "module_loader.hpp"

#include <dlfcn.h>

#include "orvo_module_list.hpp"

namespace orvo_host {

std::vector<LoadReport> load_all_modules(const std::string& lib_dir) {
  std::vector<LoadReport> reports;
  for (std::string_view name : orvo_build::kModules) {
    if (name.empty()) continue;
    LoadReport report{std::string(name), false, {}};
    const std::string path = lib_dir + "/lib" + report.module + ".so";
    // RTLD_NOW resolves all symbols at load time, so a missing symbol shows up here as a failure.
    // The handle is not kept.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) {
      report.ok = true;
    } else {
      const char* err = dlerror();
      report.error = err ? err : "unknown error";
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace orvo_host
