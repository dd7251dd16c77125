// Stand-in for the host's session notes (SessionNotes, SessionNotesManager).
//
// While the agent works, the host keeps notes of the session: a document of
// named sections ("task_spec", "current_state", "worklog", "key_findings",
// "files_and_functions", "errors_and_corrections") that a manager updates in
// the background. A context processor may put them in place of old messages
// once they are ready.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::context_management::tracking {

struct NotesSection {
  std::string content;
};

// The notes document: a plain, scriptable record.
class SessionNotes {
 public:
  virtual ~SessionNotes();

  // Whether the notes may stand in for old messages: `ready` is set and at
  // least one section has content.
  virtual bool is_ready() const;

  // The notes as one text for a summary ("## <name>\n<content>" per section
  // with content, in the order the sections were set, joined by blank
  // lines), each section's content cut to `max_section_chars` code points
  // (marked by a final "…"), and whether anything was cut.
  virtual std::pair<std::string, bool> truncate_for_compact() const;

  // The section of that name, or nullopt when the notes have none.
  virtual std::optional<NotesSection> get_section(const std::string& name) const;

  // Sets (or replaces) a section, keeping its first position.
  void set_section(const std::string& name, std::string content);

  bool ready = false;
  // Index, into the conversation's message list, of the last message the
  // notes cover; -1 when they cover none.
  std::int64_t last_updated_message_idx = -1;
  std::size_t max_section_chars = 2000;

 private:
  std::map<std::string, std::size_t> positions_;
  std::vector<std::pair<std::string, std::string>> sections_;
};

// The manager: holds the current notes and lets a reader wait for an update
// under way. Used on the loop thread.
class SessionNotesManager {
 public:
  SessionNotesManager();
  virtual ~SessionNotesManager();

  // Returns once no update is under way (at once when none is). Throws
  // CancelledError when the waiting task is cancelled.
  virtual runtime::Task<void> wait_for_update();

  // The host starts an update: later waits suspend until finish_update.
  void begin_update();
  // The host ends the update, installing `new_notes` when it is not null,
  // and wakes the waiters.
  void finish_update(std::shared_ptr<SessionNotes> new_notes = nullptr);

  // The current notes document. Never null unless a caller sets it so.
  std::shared_ptr<SessionNotes> notes;

 private:
  runtime::Event idle_;
};

}  // namespace orvo_agent_harness::agent::context_management::tracking
