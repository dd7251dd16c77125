// Shared helpers for the skill store's tests: a temporary folder, a retry
// sleeper that records instead of sleeping, a log capture, records to save,
// a way to run one task to its end on a paused loop and a view of the
// store's private state.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/store.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task.hpp"
#include "support/fs.hpp"
#include "support/isotime.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/sqlite.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db::testing {

inline constexpr std::string_view kStoreLogger = "orvo_agent_harness.agent.skills.evolution.db.store";

// Runs `task` to its end on a fresh paused loop.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

inline support::DateTime dt(std::string_view iso) {
  auto parsed = support::DateTime::fromisoformat(iso);
  if (!parsed) throw std::invalid_argument("bad test time");
  return *parsed;
}

// A complete record with fixed times.
inline core::SkillRecord make_record(std::string skill_id, std::string content = "Do the thing.") {
  core::SkillRecord r;
  r.skill_id = skill_id;
  r.name = "skill " + skill_id;
  r.description = "about " + skill_id;
  r.content = std::move(content);
  r.path = "";
  r.lineage.created_at = dt("2024-01-01T00:00:00");
  r.created_at = dt("2024-01-01T00:00:00");
  r.updated_at = dt("2024-01-02T00:00:00");
  return r;
}

// A record owned by `agent_id` through its environment.
inline core::SkillRecord owned_record(std::string skill_id, const std::string& agent_id, std::string path = "") {
  core::SkillRecord r = make_record(std::move(skill_id));
  core::EnvironmentFingerprint env;
  env.custom_tags = {{"scope_agent_id", agent_id}};
  r.environment = env;
  r.path = std::move(path);
  return r;
}

// Every field of a record in one comparable text (times as ISO text, lists
// and the environment as JSON).
inline std::string describe(const core::SkillRecord& r) {
  support::Value v = support::Value::object();
  v["skill_id"] = r.skill_id;
  v["name"] = r.name;
  v["description"] = r.description;
  v["content"] = r.content;
  v["path"] = r.path;
  v["evolution_type"] = std::string(r.lineage.evolution_type.value());
  v["version"] = r.lineage.version;
  v["parent_id"] = r.lineage.parent_id ? support::Value(*r.lineage.parent_id) : support::Value(nullptr);
  v["change_summary"] = r.lineage.change_summary;
  v["lineage_created_at"] = r.lineage.created_at.isoformat();
  v["lineage_created_by"] = r.lineage.created_by;
  v["metrics"] = {r.metrics.total_selections, r.metrics.applied_count, r.metrics.completed_count,
                  r.metrics.success_count, r.metrics.consecutive_failures};
  v["last_success_at"] = r.metrics.last_success_at ? r.metrics.last_success_at->isoformat() : "none";
  v["last_failure_at"] = r.metrics.last_failure_at ? r.metrics.last_failure_at->isoformat() : "none";
  v["traps"] = support::Value(r.traps);
  v["verification_steps"] = support::Value(r.verification_steps);
  v["environment"] = r.environment ? r.environment->to_dict() : support::Value(nullptr);
  v["created_at"] = r.created_at.isoformat();
  v["updated_at"] = r.updated_at.isoformat();
  v["is_active"] = r.is_active;
  v["evolution_locked"] = r.evolution_locked;
  return support::dump_json(v);
}

// The store's private state, for tests that hold its write lock, work on its
// writer connection behind its back or look at its closed mark.
class StoreInternals {
 public:
  static std::mutex& write_lock(SkillStore& store) { return store._mu; }
  static support::sqlite::Connection& writer(SkillStore& store) { return store._conn; }
  static bool closed(const SkillStore& store) { return store._closed.load(); }
};

// Changes the working directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

// A temporary folder, a recording retry sleeper and a log capture.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_sleeper_ = _set_db_retry_sleeper([this](double seconds) {
      std::function<void()> hook;
      {
        std::lock_guard lock(sleeps_mu_);
        sleeps_.push_back(seconds);
        hook = on_sleep_;
      }
      if (hook) hook();
    });
  }
  void TearDown() override { _set_db_retry_sleeper(previous_sleeper_); }

  std::filesystem::path db() const { return dir_.path() / "skills.db"; }
  // A plain connection to the store's file, outside the store.
  support::sqlite::Connection raw() const { return support::sqlite::Connection::open(db().string(), 0.0); }

  std::vector<double> sleeps() {
    std::lock_guard lock(sleeps_mu_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(sleeps_mu_);
    sleeps_.clear();
  }
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(sleeps_mu_);
    on_sleep_ = std::move(hook);
  }
  // The store logger's records at warning level and above, as "LEVEL message".
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      const std::string prefix_w = "WARNING " + std::string(kStoreLogger) + ": ";
      const std::string prefix_e = "ERROR " + std::string(kStoreLogger) + ": ";
      if (line.rfind(prefix_w, 0) == 0) out.push_back("WARNING " + line.substr(prefix_w.size()));
      if (line.rfind(prefix_e, 0) == 0) out.push_back("ERROR " + line.substr(prefix_e.size()));
    }
    return out;
  }
  std::vector<std::string> store_messages() const { return capture_.messages(kStoreLogger); }

  support::TempDir dir_{"orvo-store"};
  support::LogCapture capture_;

 private:
  std::mutex sleeps_mu_;
  std::vector<double> sleeps_;
  std::function<void()> on_sleep_;
  std::function<void(double)> previous_sleeper_;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::db::testing
