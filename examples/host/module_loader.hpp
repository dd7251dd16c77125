// Loads the system's module libraries by their dotted names, as the host does.
#pragma once

#include <string>
#include <vector>

namespace orvo_host {

struct LoadReport {
  std::string module;  // dotted name, e.g. "orvo_agent_harness.agent.skills.evolution.db.store"
  bool ok = false;
  std::string error;   // the loader's message when loading failed
};

// Opens lib<dotted name>.so from `lib_dir` for every module this build makes.
// The libraries stay loaded for the life of the process.
std::vector<LoadReport> load_all_modules(const std::string& lib_dir);

}  // namespace orvo_host
