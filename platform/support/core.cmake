# The core facilities: values and their printed forms, JSON text, Unicode
# text helpers and the host's error kinds.
orvo_library(orvo.support
  SOURCES value.cpp json_text.cpp text.cpp errors.cpp
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::ICU
  TEST_DEPS orvo.support.testing)
