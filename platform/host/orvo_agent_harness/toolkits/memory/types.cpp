// Stand-in of the host's memory records.
#include "orvo_agent_harness/toolkits/memory/types.hpp"

#include <utility>

#include "support/errors.hpp"

namespace orvo_agent_harness::toolkits::memory {

// The switch covers all three enumerators, so the final return is reached only by a value outside
// the enum.
std::string value(MemoryType type) {
  switch (type) {
    case MemoryType::SEMANTIC:
      return "semantic";
    case MemoryType::EPISODIC:
      return "episodic";
    case MemoryType::PROCEDURAL:
      return "procedural";
  }
  return "";
}

// Any status other than ACTIVE gives "disabled".
std::string value(MemoryStatus status) { return status == MemoryStatus::ACTIVE ? "active" : "disabled"; }

// Any source other than AGENT_SELF gives "user".
std::string value(RuleSource source) { return source == RuleSource::AGENT_SELF ? "agent_self" : "user"; }

// Calls the const overload only for its type check, which throws before anything is returned, then
// hands back the mutable mapping without repeating the check.
support::Value& BaseMemory::metadata_mapping() {
  std::as_const(*this).metadata_mapping();  // the check
  return metadata;
}

const support::Value& BaseMemory::metadata_mapping() const {
  if (!metadata.is_object()) {
    // py_str_repr quotes the id, so id m1 gives the message "metadata of memory 'm1' is not a
    // mapping".
    throw support::TypeError("metadata of memory " + support::py_str_repr(id) + " is not a mapping");
  }
  return metadata;
}

// Keys go in this order and the kind overrides append after them, which fixes the order a JSON
// dump shows. scope is nested as a one-key mapping.
support::Value BaseMemory::to_dict() const {
  support::Value out = support::Value::object();
  out["id"] = id;
  out["memory_type"] = value(memory_type());
  out["content"] = content;
  out["created_at"] = created_at.isoformat();
  out["updated_at"] = updated_at.isoformat();
  out["metadata"] = metadata;
  out["tags"] = tags;
  out["scope"] = support::Value{{"primary_namespace", scope.primary_namespace}};
  out["importance"] = importance;
  out["status"] = value(status);
  return out;
}

support::Value SemanticMemory::to_dict() const {
  support::Value out = BaseMemory::to_dict();
  // An unset correction_of becomes a null value rather than a missing key.
  out["correction_of"] = correction_of ? support::Value(*correction_of) : support::Value(nullptr);
  return out;
}

support::Value EpisodicMemory::to_dict() const {
  support::Value out = BaseMemory::to_dict();
  out["event_type"] = event_type;
  out["related_entities"] = related_entities;
  return out;
}

support::Value ProceduralMemory::to_dict() const {
  support::Value out = BaseMemory::to_dict();
  out["trigger"] = trigger;
  out["action"] = action;
  out["reasoning"] = reasoning;
  out["source"] = value(source);
  out["priority"] = priority;
  return out;
}

}  // namespace orvo_agent_harness::toolkits::memory
