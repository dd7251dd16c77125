// Stand-in of the host's memory records (toolkits.memory.types): the kinds
// and states of a long-term memory and the three record kinds the memory
// manager stores and hands out.
//
// Records are handed around as `MemoryPtr` (shared, mutable). A kind is told
// apart by its class: test it with dynamic_cast (or `as<SemanticMemory>()`),
// so a record of a class derived from SemanticMemory counts as semantic.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/isotime.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::memory {

// The kind of a memory; `value` gives its text ("semantic", "episodic",
// "procedural"), which is also the form written where a record's
// memory_type is shown as text.
enum class MemoryType { SEMANTIC, EPISODIC, PROCEDURAL };
std::string value(MemoryType type);

// Whether a memory takes part in recall; text "active" / "disabled".
enum class MemoryStatus { ACTIVE, DISABLED };
std::string value(MemoryStatus status);

// Who wrote a procedural rule; text "agent_self" / "user".
enum class RuleSource { AGENT_SELF, USER };
std::string value(RuleSource source);

// Where a memory lives: its primary namespace (a collection name of the
// manager). Empty until the manager stores the record; the manager then
// sets it to the collection of the record's kind.
struct MemoryScope {
  std::string primary_namespace;
};

// Fields every memory has. Not constructed itself: use one of the kinds.
struct BaseMemory {
  virtual ~BaseMemory() = default;

  std::string id;  // empty: the manager gives one on store
  std::string content;
  support::DateTime created_at = support::now_utc();
  support::DateTime updated_at = created_at;
  support::Value metadata = support::Value::object();  // ordered, mutable mapping
  std::vector<std::string> tags;                       // none: empty
  MemoryScope scope;
  double importance = 0.5;  // 0..1
  MemoryStatus status = MemoryStatus::ACTIVE;

  // `metadata` as the mapping it holds. Throws support::TypeError("metadata
  // of memory '<id>' is not a mapping") when it holds anything else.
  support::Value& metadata_mapping();
  const support::Value& metadata_mapping() const;

  // The record's kind.
  virtual MemoryType memory_type() const = 0;
  // A deep copy of the record, of the same class.
  virtual std::shared_ptr<BaseMemory> clone() const = 0;
  // A new mapping of every field: "id", "memory_type" (its value text),
  // "content", "created_at", "updated_at" (ISO texts), "metadata", "tags",
  // "scope" ({"primary_namespace": ...}), "importance", "status", then the
  // kind's own fields.
  virtual support::Value to_dict() const;

  // This record as kind T, or null when it is not a T.
  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

using MemoryPtr = std::shared_ptr<BaseMemory>;

// A fact or a piece of knowledge. `correction_of` names the memory that this
// one corrects, when it was written as a correction.
struct SemanticMemory : BaseMemory {
  std::optional<std::string> correction_of;

  MemoryType memory_type() const override { return MemoryType::SEMANTIC; }
  MemoryPtr clone() const override { return std::make_shared<SemanticMemory>(*this); }
  support::Value to_dict() const override;  // adds "correction_of" (text or null)
};

// Something that happened; `event_type` names the kind of event
// ("pattern_mining", "consolidation", ...), `related_entities` what it is
// about.
struct EpisodicMemory : BaseMemory {
  std::string event_type;
  std::vector<std::string> related_entities;

  MemoryType memory_type() const override { return MemoryType::EPISODIC; }
  MemoryPtr clone() const override { return std::make_shared<EpisodicMemory>(*this); }
  support::Value to_dict() const override;  // adds "event_type", "related_entities"
};

// A behavioural rule: when `trigger` holds, do `action`, because of
// `reasoning`. Higher `priority` wins.
struct ProceduralMemory : BaseMemory {
  std::string trigger;
  std::string action;
  std::string reasoning;
  RuleSource source = RuleSource::USER;
  int priority = 0;

  MemoryType memory_type() const override { return MemoryType::PROCEDURAL; }
  MemoryPtr clone() const override { return std::make_shared<ProceduralMemory>(*this); }
  // adds "trigger", "action", "reasoning", "source" (value text), "priority"
  support::Value to_dict() const override;
};

}  // namespace orvo_agent_harness::toolkits::memory
