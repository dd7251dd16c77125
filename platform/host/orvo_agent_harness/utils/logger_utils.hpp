// Stand-in for the host's `utils.logger_utils`: the agent logger lookup. It
// leads to the one registry of support/logging.hpp, so a logger got here and
// one got with support::get_logger under the same name are the same object.
#pragma once

#include <string_view>

#include "support/logging.hpp"

namespace orvo_agent_harness::utils {

// The logger of that dotted name, as support::get_logger(name) gives it.
support::Logger& get_agent_logger(std::string_view name);

}  // namespace orvo_agent_harness::utils
