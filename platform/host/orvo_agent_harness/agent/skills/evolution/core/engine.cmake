# The skill evolution engine: scriptable outcomes per skill.
orvo_library(orvo_agent_harness.agent.skills.evolution.core.engine
  SOURCES engine.cpp
  DEPS orvo.runtime orvo_agent_harness.agent.skills.evolution.core.types)
