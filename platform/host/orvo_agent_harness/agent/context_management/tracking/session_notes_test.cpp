/*
 * Checks that SessionNotes keeps sections in first-write order and renders them for compaction,
 * and that a SessionNotesManager wait lasts until an update begun earlier is finished.
 */
#include "orvo_agent_harness/agent/context_management/tracking/session_notes.hpp"

#include <gtest/gtest.h>

#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace orvo_agent_harness::agent::context_management::tracking {
namespace {

TEST(SessionNotes, ReadinessSectionsAndCompactText) {
  SessionNotes notes;
  EXPECT_FALSE(notes.is_ready());
  notes.ready = true;
  EXPECT_FALSE(notes.is_ready());  // nothing written yet
  notes.set_section("task_spec", "Goal");
  notes.set_section("worklog", "");
  notes.set_section("current_state", "abcdef");
  notes.set_section("task_spec", "New goal");  // keeps its place
  EXPECT_TRUE(notes.is_ready());
  EXPECT_EQ(notes.get_section("task_spec")->content, "New goal");
  EXPECT_FALSE(notes.get_section("missing").has_value());
  // Empty sections are left out; the others are joined as "## name\ncontent" with a blank line
  // between, and false means nothing was cut.
  EXPECT_EQ(notes.truncate_for_compact(),
            (std::pair<std::string, bool>{"## task_spec\nNew goal\n\n## current_state\nabcdef", false}));
  notes.max_section_chars = 4;
  // With a limit of 4, "New goal" (8 chars) becomes "New " plus an ellipsis and "abcdef" becomes
  // "abcd" plus one; the flag turns true.
  EXPECT_EQ(notes.truncate_for_compact(),
            (std::pair<std::string, bool>{"## task_spec\nNew \u2026\n\n## current_state\nabcd\u2026", true}));
}

runtime::Task<int> wait_then_read(SessionNotesManager* manager) {
  co_await manager->wait_for_update();
  co_return manager->notes->is_ready() ? 1 : 0;
}

runtime::Task<int> update_later(SessionNotesManager* manager) {
  auto reader = runtime::spawn(wait_then_read(manager));
  co_await runtime::sleep(3);
  // wait_for_update does not return while the update begun by begin_update is unfinished.
  EXPECT_FALSE(reader.done());
  auto fresh = std::make_shared<SessionNotes>();
  fresh->ready = true;
  fresh->set_section("worklog", "x");
  manager->finish_update(fresh);
  co_return co_await reader;
}

TEST(SessionNotesManager, WaitEndsWithTheUpdateUnderWay) {
  runtime::EventLoop loop(runtime::Clock::paused);
  SessionNotesManager manager;
  // Without an update under way the wait returns at once, and the default notes are not ready.
  EXPECT_EQ(loop.run_until_complete(wait_then_read(&manager)), 0);  // no update: at once
  manager.begin_update();
  EXPECT_EQ(loop.run_until_complete(update_later(&manager)), 1);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::tracking
