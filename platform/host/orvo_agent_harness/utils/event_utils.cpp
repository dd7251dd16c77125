// The custom-event dispatcher: forwards events to the installed sink.
#include "orvo_agent_harness/utils/event_utils.hpp"

#include <utility>

namespace orvo_agent_harness::utils {
namespace {

CustomEventSink& installed_sink() {
  static CustomEventSink sink;
  return sink;
}

}  // namespace

runtime::Task<void> dispatch_custom_event(std::string name, support::Value data, support::Value config) {
  // A copy, so that the sink lives while it is awaited even if another one
  // is installed meanwhile.
  CustomEventSink sink = installed_sink();
  if (!sink) co_return;
  co_await sink(std::move(name), std::move(data), std::move(config));
}

CustomEventSink set_custom_event_sink(CustomEventSink sink) {
  return std::exchange(installed_sink(), std::move(sink));
}

}  // namespace orvo_agent_harness::utils
