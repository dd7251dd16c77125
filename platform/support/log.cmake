# Logging: the host's `%` formatting and the named-logger registry with its
# stderr and capture sinks.
orvo_library(orvo.support.log
  SOURCES pyformat.cpp logging.cpp
  DEPS orvo.support
  TEST_DEPS orvo.support.testing)
