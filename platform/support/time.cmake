# Civil date-times with an optional fixed UTC offset, in the host's ISO text.
orvo_library(orvo.support.time SOURCES isotime.cpp DEPS orvo.support orvo.runtime TEST_DEPS orvo.support.testing)
