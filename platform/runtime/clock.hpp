// Clocks. Both follow the current loop's clock: on a paused loop they advance
// only when the loop jumps to its next timer (worker jobs of that loop see
// the same time).
#pragma once

namespace runtime {

// Monotonic seconds (the loop's time on a paused loop, else the steady
// clock). A paused loop starts at 1000000.0 and its wall clock at a whole
// second, so whole-second durations measured on them are exact.
double monotonic();

// Seconds since the epoch, fractional. Follows the paused clock.
double wall_time();

// Sets the wall clock so that wall_time() returns `seconds` now; it then runs
// on from there. With a current loop the setting belongs to that loop
// (and ends with it); without one it applies to the whole process.
// For tests.
void set_wall_time(double seconds);

}  // namespace runtime
