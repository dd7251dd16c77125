# Test helpers of the support libraries (python3.11 as the reference side).
orvo_library(orvo.support.testing
  SOURCES testing/python_reference.cpp
  DEPS orvo.support orvo.support.sys)
