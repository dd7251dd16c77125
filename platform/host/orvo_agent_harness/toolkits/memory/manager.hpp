// Stand-in of the host's memory manager (toolkits.memory.manager): the facade
// over one user's long-term memory that the memory strategies work through.
//
// The host's manager sits on a profile (relational) store, a vector store and
// a graph store. This stand-in keeps everything in memory and is scriptable,
// so that hosts without those stores and tests can drive the strategies:
//   - every awaited operation is recorded (`calls`, with its arguments by
//     name in the order they were passed);
//   - an operation can be made to fail (`fail`, `fail_when`) or to wait for
//     a runtime::Event (`block`), the call being recorded first;
//   - search results and maintenance reports can be scripted; without a
//     script they come from the memories held.
// The flags `has_relational`, `has_vector` and `has_graph` are plain
// attributes, independent of `_vector` and `_graph`, so a test can set any
// combination. Everything runs on the loop thread; nothing is locked.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo_agent_harness/toolkits/memory/types.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::memory {

// One recorded call: the operation's name and its arguments as a mapping in
// the order they were passed (records as their to_dict()).
struct ManagerCall {
  std::string operation;
  support::Value args;
};

// Recording, failing and blocking shared by the manager and its stores.
class CallScript {
 public:
  // Every call so far, in arrival order.
  std::vector<ManagerCall> calls;

  // The calls of one operation, in arrival order.
  std::vector<ManagerCall> calls_of(const std::string& operation) const;

  // Makes calls of `operation` raise `error`: the first `skip` calls pass,
  // then `count` calls fail (count < 0: every later call).
  void fail(const std::string& operation, std::exception_ptr error, int skip = 0, int count = 1);
  // Makes every call of `operation` whose recorded arguments satisfy `when`
  // raise `error`.
  void fail_when(const std::string& operation, std::function<bool(const support::Value&)> when,
                 std::exception_ptr error);
  // Makes every call of `operation` wait until `release` is set (after it was
  // recorded, before it acts). Cancellable while it waits.
  void block(const std::string& operation, std::shared_ptr<runtime::Event> release);

 protected:
  // Records the call, waits while blocked, raises as scripted.
  runtime::Task<void> _enter(std::string operation, support::Value args);

 private:
  struct FailRule {
    std::string operation;
    std::exception_ptr error;
    std::function<bool(const support::Value&)> when;  // empty: by position
    int skip = 0;
    int count = 1;
    int seen = 0;
  };
  std::vector<FailRule> fail_rules_;
  std::map<std::string, std::shared_ptr<runtime::Event>> blocks_;
};

// Collection names of the manager's stores.
struct MemoryConfig {
  std::string semantic_collection = "semantic_memories";
  std::string episodic_collection = "episodic_memories";
  std::string procedural_collection = "procedural_memories";
};

// One document of the vector store.
struct VectorDocument {
  std::string id;
  std::string content;
  support::Value metadata = support::Value::object();
};

// The manager's vector store: documents per collection, in insertion order.
// Operation recorded: "scroll" {"collection", "limit", "filters"}.
class VectorStore : public CallScript {
 public:
  // Adds a document to `collection` (not recorded as a call).
  void add(const std::string& collection, VectorDocument document);
  // Removes the documents with these ids from `collection`.
  void remove(const std::string& collection, const std::vector<std::string>& ids);
  // Documents of `collection`, in insertion order.
  std::vector<VectorDocument> documents(const std::string& collection) const;

  // At most `limit` documents of `collection` whose metadata holds every
  // key of `filters` with an equal value, in insertion order; the second
  // item is the next-page offset, always null here. An unknown collection
  // gives none. Raises as scripted.
  virtual runtime::Task<std::pair<std::vector<VectorDocument>, support::Value>> scroll(std::string collection,
                                                                                       int limit,
                                                                                       support::Value filters);
  virtual ~VectorStore() = default;

 private:
  std::map<std::string, std::vector<VectorDocument>> collections_;
};

// One node of the graph store.
struct GraphNode {
  std::string id;
  std::vector<std::string> labels;
  support::Value properties = support::Value::object();
};

// The manager's graph store. Operation recorded: "find_nodes" {"labels",
// "filters", "limit"}.
class GraphStore : public CallScript {
 public:
  // Adds a node (not recorded as a call).
  void add(GraphNode node);

  // At most `limit` nodes that carry every label of `labels` and whose
  // properties hold every key of `filters` with an equal value, in insertion
  // order. Raises as scripted.
  virtual runtime::Task<std::vector<GraphNode>> find_nodes(std::vector<std::string> labels, support::Value filters,
                                                           int limit);
  virtual ~GraphStore() = default;

 private:
  std::vector<GraphNode> nodes_;
};

// One search hit: the memory's id, the record (a copy) and a score.
struct MemorySearchResult {
  std::string id;
  MemoryPtr memory;
  double score = 0.0;
};

// The host's maintenance report of one maintenance cycle.
struct MaintenanceReport {
  int consolidation_merged = 0;
  int consolidation_corrected = 0;
  int consolidation_updated = 0;
  int forgotten_count = 0;
  int archived_count = 0;
  double duration_ms = 0.0;
  bool skipped = false;
  std::string skip_reason{};
  std::vector<std::string> insights{};
  support::Value consolidation_errors = support::Value::array();  // a list (or a text) of errors
};

// The keyword arguments of update_memory: any set member replaces that part
// of the record; `metadata` replaces the whole mapping.
struct MemoryUpdate {
  std::optional<std::string> content;
  std::optional<double> importance;
  std::optional<support::Value> metadata;
  std::optional<MemoryStatus> status;
};

class MemoryManager : public CallScript {
 public:
  MemoryManager();
  virtual ~MemoryManager() = default;
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // Whether the profile (relational), vector and graph stores are present.
  bool has_relational = true;
  bool has_vector = true;
  bool has_graph = true;
  // The inner stores; either may be null. Made by the constructor.
  std::shared_ptr<VectorStore> _vector;
  std::shared_ptr<GraphStore> _graph;
  MemoryConfig _config;
  const MemoryConfig& config() const { return _config; }

  // --- set-up and inspection for hosts and tests (not recorded) ---

  // Whether `store` keeps a procedural rule back in `pending_approval`
  // instead of storing it (unless the bypass is asked for).
  bool require_approval = false;
  // Whether update_memory sets the record's updated_at to the current time.
  bool touch_on_update = true;
  // Rules waiting for approval, in arrival order.
  std::vector<MemoryPtr> pending_approval;
  // The profile attributes.
  std::map<std::string, std::string> profile;

  // Holds `record` as it is (an empty id gets a new one; an empty namespace
  // the collection of its kind); an episodic record is also put into the
  // vector store's episodic collection with metadata {"event_type": ...}.
  // Returns the record's id.
  std::string put(MemoryPtr record);
  // The held record with this id (the same object, not a copy), or null.
  MemoryPtr peek(const std::string& id) const;
  // The held records, in insertion order.
  std::vector<MemoryPtr> memories() const;
  // The next search answers the scripted results instead of the default.
  void script_search(std::vector<MemorySearchResult> results);
  // The next run_maintenance_cycle gives `report`; without a script it gives
  // a default report.
  void script_maintenance(MaintenanceReport report);
  // The collection of a memory kind per `_config`.
  std::string collection_of(MemoryType type) const;

  // --- operations (awaited, recorded; each can be scripted to fail or block) ---

  // "count_memories" {"memory_type"}: how many held memories are of `type`.
  virtual runtime::Task<int> count_memories(MemoryType memory_type);
  // "list_memories" {"memory_type", "limit"}: copies of the first `limit`
  // held memories of `type`, in insertion order.
  virtual runtime::Task<std::vector<MemoryPtr>> list_memories(MemoryType memory_type, int limit);
  // "search" {"query", "limit"}: a scripted answer if any, else the held
  // memories whose content shares a lower-cased word with `query`, in
  // insertion order, at most `limit`. Hits carry the id and a copy.
  virtual runtime::Task<std::vector<MemorySearchResult>> search(std::string query, int limit);
  // "search" {"query", "memory_types", "limit"}: the same, kept to the kinds
  // in `memory_types`.
  virtual runtime::Task<std::vector<MemorySearchResult>> search(std::string query, std::vector<MemoryType> memory_types,
                                                                int limit);
  // "get_memory" {"memory_id"}: a copy of the record, or null.
  virtual runtime::Task<MemoryPtr> get_memory(std::string memory_id);
  // "update_memory" {"memory_id", then the set members of `update` in the
  // order content, importance, metadata, status}: applies them; false when
  // no such record.
  virtual runtime::Task<bool> update_memory(std::string memory_id, MemoryUpdate update);
  // "delete_memory" {"collection", "memory_ids"}: removes for good the
  // records with these ids that live in `collection` (their kind's
  // collection or their scope's primary namespace). True when one went.
  virtual runtime::Task<bool> delete_memory(std::string collection, std::vector<std::string> memory_ids);
  // "store" {"memory"} (plus "_bypass_approval": true when asked): the
  // approval-aware write. A procedural rule goes to `pending_approval` when
  // approval is required and not bypassed; anything else is held as by
  // put(). Returns the record's id.
  virtual runtime::Task<std::string> store(MemoryPtr memory, bool _bypass_approval = false);
  // "add_event" {"content", "event_type", "related_entities"}: holds a new
  // EpisodicMemory (tags none) and returns its id.
  virtual runtime::Task<std::string> add_event(std::string content, std::string event_type,
                                               std::vector<std::string> related_entities);
  // "get_profile_attribute" {"key"}: the stored text or none.
  virtual runtime::Task<std::optional<std::string>> get_profile_attribute(std::string key);
  // "set_profile_attribute" {"key", "value"}.
  virtual runtime::Task<void> set_profile_attribute(std::string key, std::string value);
  // "run_maintenance_cycle" {"force"}: the next scripted report, or a
  // default report.
  virtual runtime::Task<MaintenanceReport> run_maintenance_cycle(bool force = false);

 private:
  std::vector<MemorySearchResult> _default_search(const std::string& query, const std::vector<MemoryType>* kinds,
                                                  int limit) const;

  std::vector<MemoryPtr> memories_;
  std::deque<std::vector<MemorySearchResult>> search_script_;
  std::deque<MaintenanceReport> maintenance_script_;
};

// The check of a manager handed to a memory strategy: throws
// std::invalid_argument("manager is required") for a null pointer.
void require_manager(const MemoryManager* manager);

}  // namespace orvo_agent_harness::toolkits::memory
