// Stand-in of the host's memory manager: memories, profile and stores held in
// memory; every operation recorded and scriptable.
#include "orvo_agent_harness/toolkits/memory/manager.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "support/hash.hpp"
#include "support/isotime.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::toolkits::memory {

namespace {

// Turns the kinds into an array of their value() forms so the recorded arguments of the typed
// search hold plain values.
support::Value type_values(const std::vector<MemoryType>& kinds) {
  support::Value out = support::Value::array();
  for (MemoryType kind : kinds) out.push_back(value(kind));
  return out;
}

// Whether `object` holds every key of `filters` with an equal value.
bool matches(const support::Value& object, const support::Value& filters) {
  // A filter that is not an object, null for example, matches everything; an empty object matches
  // too because the loop never runs.
  if (!filters.is_object()) return true;
  for (const auto& [key, wanted] : filters.items()) {
    // A target that is not an object fails the first key; values compare with !=, so
    // {"event_type": "x"} keeps only metadata whose event_type equals "x".
    if (!object.is_object() || !object.contains(key) || object.at(key) != wanted) return false;
  }
  return true;
}

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  // A set, so repeated words and case differences count once: "Sky sky SKY" gives {"sky"}.
  for (std::string& word : support::py_split(support::py_lower(text))) out.insert(std::move(word));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- CallScript

std::vector<ManagerCall> CallScript::calls_of(const std::string& operation) const {
  std::vector<ManagerCall> out;
  for (const ManagerCall& call : calls) {
    // A linear filter over all calls, so the order of arrival is kept.
    if (call.operation == operation) out.push_back(call);
  }
  return out;
}

void CallScript::fail(const std::string& operation, std::exception_ptr error, int skip, int count) {
  // A positional rule: no predicate, its own count of calls seen starts at zero.
  fail_rules_.push_back(FailRule{operation, std::move(error), {}, skip, count, 0});
}

void CallScript::fail_when(const std::string& operation, std::function<bool(const support::Value&)> when,
                           std::exception_ptr error) {
  // A predicate rule fires on every matching call; skip and count are unused for it.
  fail_rules_.push_back(FailRule{operation, std::move(error), std::move(when), 0, -1, 0});
}

void CallScript::block(const std::string& operation, std::shared_ptr<runtime::Event> release) {
  // One gate per operation: a later block replaces the earlier one, and a null release leaves
  // calls unblocked.
  blocks_[operation] = std::move(release);
}

runtime::Task<void> CallScript::_enter(std::string operation, support::Value args) {
  // Recorded before any wait or failure, so a blocked or failing call still shows in calls.
  calls.push_back(ManagerCall{operation, args});
  auto gate = blocks_.find(operation);
  if (gate != blocks_.end() && gate->second) {
    // Holding a copy keeps the event alive through the wait even if block() replaces the gate
    // meanwhile.
    std::shared_ptr<runtime::Event> release = gate->second;
    co_await release->wait();
  }
  // Rules are tried in the order they were added; the first that rethrows ends the loop, so
  // positional rules after it do not count that call.
  for (FailRule& rule : fail_rules_) {
    if (rule.operation != operation) continue;
    if (rule.when) {
      if (rule.when(args)) std::rethrow_exception(rule.error);
      continue;
    }
    // With fail(op, e, 1, 2), positions 0 and 3 pass while 1 and 2 throw; with count -1 every
    // position from 1 on throws.
    const int position = rule.seen++;
    if (position < rule.skip) continue;
    if (rule.count < 0 || position < rule.skip + rule.count) std::rethrow_exception(rule.error);
  }
}

// --------------------------------------------------------------- VectorStore

void VectorStore::add(const std::string& collection, VectorDocument document) {
  // operator[] creates the collection on its first document.
  collections_[collection].push_back(std::move(document));
}

void VectorStore::remove(const std::string& collection, const std::vector<std::string>& ids) {
  auto found = collections_.find(collection);
  if (found == collections_.end()) return;
  auto& documents = found->second;
  // Ids not present are ignored; every document carrying a listed id goes, duplicates included.
  std::erase_if(documents, [&](const VectorDocument& document) {
    return std::find(ids.begin(), ids.end(), document.id) != ids.end();
  });
}

std::vector<VectorDocument> VectorStore::documents(const std::string& collection) const {
  auto found = collections_.find(collection);
  // A copy, so callers may iterate while the store changes.
  return found == collections_.end() ? std::vector<VectorDocument>{} : found->second;
}

runtime::Task<std::pair<std::vector<VectorDocument>, support::Value>> VectorStore::scroll(std::string collection,
                                                                                          int limit,
                                                                                          support::Value filters) {
  // Argument names and order are those the recorded call promises.
  support::Value args = {{"collection", collection}, {"limit", limit}, {"filters", filters}};
  co_await _enter("scroll", std::move(args));
  std::vector<VectorDocument> out;
  // The limit is checked before matching, so a limit of zero or less returns nothing.
  for (const VectorDocument& document : documents(collection)) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (matches(document.metadata, filters)) out.push_back(document);
  }
  // Paging is not modelled: one call returns all it will give and the offset is null.
  co_return std::make_pair(std::move(out), support::Value(nullptr));
}

// ---------------------------------------------------------------- GraphStore

void GraphStore::add(GraphNode node) { nodes_.push_back(std::move(node)); }

runtime::Task<std::vector<GraphNode>> GraphStore::find_nodes(std::vector<std::string> labels, support::Value filters,
                                                             int limit) {
  support::Value args = {{"labels", labels}, {"filters", filters}, {"limit", limit}};
  co_await _enter("find_nodes", std::move(args));
  std::vector<GraphNode> out;
  for (const GraphNode& node : nodes_) {
    if (static_cast<int>(out.size()) >= limit) break;
    // all_of over no labels is true, so an empty label list keeps every node that passes the
    // filters.
    const bool labelled = std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
      return std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end();
    });
    if (labelled && matches(node.properties, filters)) out.push_back(node);
  }
  co_return out;
}

// ------------------------------------------------------------- MemoryManager

void require_manager(const MemoryManager* manager) {
  // The strategies' shared null check.
  if (manager == nullptr) throw std::invalid_argument("manager is required");
}

MemoryManager::MemoryManager() : _vector(std::make_shared<VectorStore>()), _graph(std::make_shared<GraphStore>()) {}

std::string MemoryManager::collection_of(MemoryType type) const {
  switch (type) {
    case MemoryType::SEMANTIC:
      return _config.semantic_collection;
    case MemoryType::EPISODIC:
      return _config.episodic_collection;
    case MemoryType::PROCEDURAL:
      return _config.procedural_collection;
  }
  // Reached only for a value outside the three kinds; such records get an empty namespace.
  return "";
}

std::string MemoryManager::put(MemoryPtr record) {
  // Ids are filled in place, so the caller's record carries the id afterwards.
  if (record->id.empty()) record->id = support::uuid4_hex();
  if (record->scope.primary_namespace.empty()) record->scope.primary_namespace = collection_of(record->memory_type());
  // Only episodic records are mirrored, and only while a vector store is present; its document id
  // equals the memory id so delete_memory can remove it.
  if (const auto* event = record->as<EpisodicMemory>(); event != nullptr && _vector) {
    _vector->add(_config.episodic_collection,
                 VectorDocument{event->id, event->content, support::Value{{"event_type", event->event_type}}});
  }
  // The caller's own object is held, not a copy, so later changes through that pointer show in
  // peek().
  memories_.push_back(record);
  return record->id;
}

// A linear scan; put() does not reject duplicate ids, so the first held record wins.
MemoryPtr MemoryManager::peek(const std::string& id) const {
  for (const MemoryPtr& record : memories_) {
    if (record->id == id) return record;
  }
  return nullptr;
}

// Copies the list of pointers; the records themselves are shared.
std::vector<MemoryPtr> MemoryManager::memories() const { return memories_; }

void MemoryManager::script_search(std::vector<MemorySearchResult> results) {
  // Queued first in, first out: each search call, either overload, consumes one entry.
  search_script_.push_back(std::move(results));
}

void MemoryManager::script_maintenance(MaintenanceReport report) { maintenance_script_.push_back(std::move(report)); }

runtime::Task<int> MemoryManager::count_memories(MemoryType memory_type) {
  support::Value args = {{"memory_type", value(memory_type)}};
  co_await _enter("count_memories", std::move(args));
  co_return static_cast<int>(std::count_if(memories_.begin(), memories_.end(), [&](const MemoryPtr& record) {
    return record->memory_type() == memory_type;
  }));
}

runtime::Task<std::vector<MemoryPtr>> MemoryManager::list_memories(MemoryType memory_type, int limit) {
  support::Value args = {{"memory_type", value(memory_type)}, {"limit", limit}};
  co_await _enter("list_memories", std::move(args));
  std::vector<MemoryPtr> out;
  for (const MemoryPtr& record : memories_) {
    if (static_cast<int>(out.size()) >= limit) break;
    // Copies, so a caller's edits do not reach the held records; the limit counts hits, not
    // records scanned.
    if (record->memory_type() == memory_type) out.push_back(record->clone());
  }
  co_return out;
}

std::vector<MemorySearchResult> MemoryManager::_default_search(const std::string& query,
                                                               const std::vector<MemoryType>* kinds, int limit) const {
  // Score is the count of distinct query words found in the content: query "Blue sky" against "the
  // sky is blue" shares {"blue", "sky"} and scores 2.0.
  const std::set<std::string> wanted = words(query);
  std::vector<MemorySearchResult> out;
  for (const MemoryPtr& record : memories_) {
    if (static_cast<int>(out.size()) >= limit) break;
    // A null kinds pointer means every kind.
    if (kinds != nullptr && std::find(kinds->begin(), kinds->end(), record->memory_type()) == kinds->end()) continue;
    int shared = 0;
    for (const std::string& word : words(record->content)) shared += wanted.count(word) ? 1 : 0;
    // Records sharing no word are skipped, so limit caps hits rather than records read.
    if (shared > 0) out.push_back(MemorySearchResult{record->id, record->clone(), static_cast<double>(shared)});
  }
  return out;
}

runtime::Task<std::vector<MemorySearchResult>> MemoryManager::search(std::string query, int limit) {
  support::Value args = {{"query", query}, {"limit", limit}};
  co_await _enter("search", std::move(args));
  // A scripted answer ignores the query, kinds and limit entirely.
  if (!search_script_.empty()) {
    std::vector<MemorySearchResult> scripted = std::move(search_script_.front());
    search_script_.pop_front();
    co_return scripted;
  }
  co_return _default_search(query, nullptr, limit);
}

runtime::Task<std::vector<MemorySearchResult>> MemoryManager::search(std::string query,
                                                                     std::vector<MemoryType> memory_types, int limit) {
  support::Value args = {{"query", query}, {"memory_types", type_values(memory_types)}, {"limit", limit}};
  co_await _enter("search", std::move(args));
  if (!search_script_.empty()) {
    std::vector<MemorySearchResult> scripted = std::move(search_script_.front());
    search_script_.pop_front();
    co_return scripted;
  }
  // The pointer refers to this call's own parameter, valid until _default_search returns.
  co_return _default_search(query, &memory_types, limit);
}

runtime::Task<MemoryPtr> MemoryManager::get_memory(std::string memory_id) {
  support::Value args = {{"memory_id", memory_id}};
  co_await _enter("get_memory", std::move(args));
  MemoryPtr held = peek(memory_id);
  // A clone, so edits to the result need update_memory to take effect.
  co_return held ? held->clone() : nullptr;
}

runtime::Task<bool> MemoryManager::update_memory(std::string memory_id, MemoryUpdate update) {
  support::Value args = {{"memory_id", memory_id}};
  // Only set members are recorded, in the order content, importance, metadata, status, matching
  // the header's promise.
  if (update.content) args["content"] = *update.content;
  if (update.importance) args["importance"] = *update.importance;
  if (update.metadata) args["metadata"] = *update.metadata;
  if (update.status) args["status"] = value(*update.status);
  co_await _enter("update_memory", std::move(args));
  MemoryPtr held = peek(memory_id);
  // The call is recorded and may fail or block even when the id is unknown; only then false.
  if (!held) co_return false;
  if (update.content) held->content = *update.content;
  if (update.importance) held->importance = *update.importance;
  if (update.metadata) held->metadata = *update.metadata;
  if (update.status) held->status = *update.status;
  if (touch_on_update) {
    support::DateTime now = support::now_utc();
    // Only updated_at is touched; created fields stay as they were.
    held->updated_at = now;
  }
  co_return true;
}

runtime::Task<bool> MemoryManager::delete_memory(std::string collection, std::vector<std::string> memory_ids) {
  support::Value args = {{"collection", collection}, {"memory_ids", memory_ids}};
  co_await _enter("delete_memory", std::move(args));
  std::vector<std::string> gone;
  // The predicate also collects removed ids, so the vector store loses exactly the records removed
  // here.
  std::erase_if(memories_, [&](const MemoryPtr& record) {
    const bool listed = std::find(memory_ids.begin(), memory_ids.end(), record->id) != memory_ids.end();
    // A record matches by its kind's collection or by its own primary namespace, so one put under
    // a custom namespace is deletable through either.
    const bool here =
        collection == collection_of(record->memory_type()) || collection == record->scope.primary_namespace;
    if (listed && here) gone.push_back(record->id);
    return listed && here;
  });
  // Always the episodic collection: ids of other kinds were never mirrored and are ignored there.
  if (_vector) _vector->remove(_config.episodic_collection, gone);
  co_return !gone.empty();
}

runtime::Task<std::string> MemoryManager::store(MemoryPtr memory, bool _bypass_approval) {
  // The record is snapshot through to_dict() when called, before approval or put() change its id.
  support::Value args = {{"memory", memory->to_dict()}};
  if (_bypass_approval) args["_bypass_approval"] = true;
  co_await _enter("store", std::move(args));
  // Checked after _enter, so a scripted failure or block applies first; a held-back rule gets an
  // id but is neither held nor searchable.
  if (require_approval && !_bypass_approval && memory->memory_type() == MemoryType::PROCEDURAL) {
    if (memory->id.empty()) memory->id = support::uuid4_hex();
    pending_approval.push_back(memory);
    co_return memory->id;
  }
  co_return put(memory);
}

runtime::Task<std::string> MemoryManager::add_event(std::string content, std::string event_type,
                                                    std::vector<std::string> related_entities) {
  support::Value args = {{"content", content}, {"event_type", event_type}, {"related_entities", related_entities}};
  co_await _enter("add_event", std::move(args));
  auto event = std::make_shared<EpisodicMemory>();
  event->content = std::move(content);
  event->event_type = std::move(event_type);
  event->related_entities = std::move(related_entities);
  // Through put(), so the event gets an id, the episodic namespace and a vector document.
  co_return put(event);
}

runtime::Task<std::optional<std::string>> MemoryManager::get_profile_attribute(std::string key) {
  support::Value args = {{"key", key}};
  co_await _enter("get_profile_attribute", std::move(args));
  auto found = profile.find(key);
  // An unknown key gives nullopt rather than an empty text.
  if (found == profile.end()) co_return std::nullopt;
  co_return found->second;
}

runtime::Task<void> MemoryManager::set_profile_attribute(std::string key, std::string value) {
  support::Value args = {{"key", key}, {"value", value}};
  co_await _enter("set_profile_attribute", std::move(args));
  // Overwrites any earlier value for the key.
  profile[key] = std::move(value);
}

runtime::Task<MaintenanceReport> MemoryManager::run_maintenance_cycle(bool force) {
  support::Value args = {{"force", force}};
  co_await _enter("run_maintenance_cycle", std::move(args));
  // Without a script, a default report: zero counts, not skipped, no insights; force only appears
  // in the recorded arguments.
  if (maintenance_script_.empty()) co_return MaintenanceReport{};
  MaintenanceReport report = std::move(maintenance_script_.front());
  maintenance_script_.pop_front();
  co_return report;
}

}  // namespace orvo_agent_harness::toolkits::memory
