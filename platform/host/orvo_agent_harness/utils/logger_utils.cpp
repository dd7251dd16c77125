/*
 * Forwards the agent logger lookup to the shared support registry.
 */
#include "orvo_agent_harness/utils/logger_utils.hpp"

namespace orvo_agent_harness::utils {

support::Logger& get_agent_logger(std::string_view name) { return support::get_logger(name); }

}  // namespace orvo_agent_harness::utils
