// The session notes document and its manager.
#include "orvo_agent_harness/agent/context_management/tracking/session_notes.hpp"

#include "support/text.hpp"

namespace orvo_agent_harness::agent::context_management::tracking {

SessionNotes::~SessionNotes() = default;

// A notes document flagged ready, but holding only empty sections, still does not count as ready.
bool SessionNotes::is_ready() const {
  if (!ready) return false;
  for (const auto& [name, content] : sections_) {
    if (!content.empty()) return true;
  }
  return false;
}

// Sections are taken in the order they were set. With max_section_chars at 2000, a section of 2001
// code points becomes its first 2000 plus "…". Blank lines go only between sections that have
// content.
std::pair<std::string, bool> SessionNotes::truncate_for_compact() const {
  std::string text;
  bool truncated = false;
  for (const auto& [name, content] : sections_) {
    if (content.empty()) continue;
    std::string body = content;
    if (support::cp_len(body) > max_section_chars) {
      body = support::cp_prefix(body, max_section_chars) + "\u2026";
      truncated = true;
    }
    if (!text.empty()) text += "\n\n";
    text += "## " + name + "\n" + body;
  }
  return {text, truncated};
}

std::optional<NotesSection> SessionNotes::get_section(const std::string& name) const {
  auto found = positions_.find(name);
  if (found == positions_.end()) return std::nullopt;
  // Returns a copy, so a caller cannot change the stored section through it.
  return NotesSection{sections_[found->second].second};
}

// positions_ maps each name to its index in sections_. A repeated name overwrites the content in
// place and keeps the section's first position.
void SessionNotes::set_section(const std::string& name, std::string content) {
  auto found = positions_.find(name);
  if (found != positions_.end()) {
    sections_[found->second].second = std::move(content);
    return;
  }
  positions_[name] = sections_.size();
  sections_.emplace_back(name, std::move(content));
}

// idle_ starts set, so a wait made before any update returns at once.
SessionNotesManager::SessionNotesManager() : notes(std::make_shared<SessionNotes>()) { idle_.set(); }

SessionNotesManager::~SessionNotesManager() = default;

runtime::Task<void> SessionNotesManager::wait_for_update() { co_await idle_.wait(); }

void SessionNotesManager::begin_update() { idle_.clear(); }

void SessionNotesManager::finish_update(std::shared_ptr<SessionNotes> new_notes) {
  // A null argument keeps the current notes, but the waiters are woken anyway.
  if (new_notes) notes = std::move(new_notes);
  idle_.set();
}

}  // namespace orvo_agent_harness::agent::context_management::tracking
