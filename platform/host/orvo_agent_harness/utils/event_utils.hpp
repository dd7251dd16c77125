// Stand-in for the host's custom-event dispatcher (module
// orvo_agent_harness.utils.event_utils): sends a named event with a data
// mapping to the host's event stream, through which the front end informs
// the user.
//
// The event stream is a process-wide sink that the host installs. With no
// sink installed, an event is dropped.
#pragma once

#include <string>

#include "runtime/callback.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::utils {

// Receives each custom event: its name, its data and the run configuration.
// Plain or asynchronous.
using CustomEventSink = runtime::Callback<std::string, support::Value, support::Value>;

// Sends the event `name` with `data` to the installed sink, passing the run
// configuration `config` (null when there is none), and awaits the sink.
// Raises what the sink raises; a cancelled caller stops waiting.
runtime::Task<void> dispatch_custom_event(std::string name, support::Value data,
                                          support::Value config = nullptr);

// Installs `sink` as the event stream (an empty sink drops events) and gives
// back the one it replaces. Call it on the loop thread.
CustomEventSink set_custom_event_sink(CustomEventSink sink);

}  // namespace orvo_agent_harness::utils
