/*
 * Tests the facade: its two names must be the host module's own type and function, returning the
 * same object, and its shared library must load from the host library's directory.
 */
#include "orvo_agent_harness/agent/skills/evolution/integration.hpp"

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace evolution = orvo_agent_harness::agent::skills::evolution;

namespace {

TEST(EvolutionIntegrationFacade, NamesAreTheHostModulesOwnEntities) {
  static_assert(std::is_same_v<evolution::EvolutionIntegration, evolution::infra::EvolutionIntegration>);
  EXPECT_EQ(&evolution::get_global_evolution_integration, &evolution::infra::get_global_evolution_integration);
  EXPECT_EQ(&evolution::get_global_evolution_integration(), &evolution::infra::get_global_evolution_integration());
}

// The facade's library sits beside the host module's library.
TEST(EvolutionIntegrationFacade, LoadsByItsDottedName) {
  Dl_info host{};
  // dladdr reports which loaded file defines the host accessor; the facade's path is that file's
  // directory plus the dotted library name.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&evolution::infra::get_global_evolution_integration), &host), 0);
  const std::string host_path(host.dli_fname);
  const std::string path = host_path.substr(0, host_path.rfind('/')) +
                           "/liborvo_agent_harness.agent.skills.evolution.integration.so";
  // RTLD_NOW resolves every symbol at load, so an unresolvable host dependency fails here.
  void* facade = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(facade, nullptr) << dlerror();
  dlclose(facade);
}

}  // namespace
