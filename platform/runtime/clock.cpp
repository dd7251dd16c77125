#include "runtime/clock.hpp"
#include <chrono>
namespace runtime { double monotonic() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); } }
