# Regular expressions over PCRE2 (UTF + UCP, JIT). PCRE2 stays private: the
# public header does not include it.
orvo_library(orvo.support.regex
  SOURCES regex.cpp
  DEPS orvo.support
  PRIVATE_DEPS PkgConfig::PCRE2
  TEST_DEPS orvo.support.testing)
