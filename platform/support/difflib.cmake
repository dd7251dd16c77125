# Sequence matching and unified diffs (the host's diff library's results).
orvo_library(orvo.support.difflib SOURCES difflib.cpp DEPS orvo.support TEST_DEPS orvo.support.testing)
