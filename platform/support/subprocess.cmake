# Running a command in its own process group with a time-out, captured output
# and kill on cancellation.
orvo_library(orvo.support.subprocess
  SOURCES subprocess.cpp
  DEPS orvo.support orvo.runtime
  TEST_DEPS orvo.support.sys)
