// ContextVar<T>: a value scoped to the running task.
//
// Every task has a context (a map of variable values). A spawned task starts
// with a copy of its spawner's context; a directly awaited coroutine shares
// its caller's; outside tasks each thread has its own; to_thread runs its
// function in a copy of the caller's. Copies are O(1): a set replaces the
// task's map with a changed copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/detail/core.hpp"
#include "runtime/errors.hpp"

namespace runtime {

namespace detail {
// Sets (value != null) or removes (null) variable `id` in the current context.
void context_store(std::uint64_t id, std::shared_ptr<const void> value);
std::shared_ptr<const void> context_load(std::uint64_t id);
}  // namespace detail

template <class T>
class ContextVar {
 public:
  // Returned by set(); reset() with it restores the value set() replaced.
  class Token {
   public:
    bool used() const { return used_; }

   private:
    friend class ContextVar;
    std::uint64_t var_id_ = 0;
    std::uint64_t context_id_ = 0;
    std::shared_ptr<const void> old_;  // null: the variable had no value
    bool used_ = false;
  };

  explicit ContextVar(std::string name) : name_(std::move(name)) {}
  ContextVar(std::string name, T default_value)
      : name_(std::move(name)), default_(std::make_shared<const T>(std::move(default_value))) {}

  const std::string& name() const { return name_; }

  // The value in the current context, else the default.
  // Throws runtime::LookupError("<ContextVar name='NAME'>") when neither.
  T get() const {
    if (auto v = try_get()) return std::move(*v);
    throw LookupError("<ContextVar name='" + name_ + "'>");
  }

  // The value in the current context, else the default, else nothing.
  std::optional<T> try_get() const {
    if (auto v = detail::context_load(id_)) return *std::static_pointer_cast<const T>(v);
    if (default_) return *default_;
    return std::nullopt;
  }

  // Sets the value in the current context.
  Token set(T value) {
    Token token;
    token.var_id_ = id_;
    token.context_id_ = detail::current_context().id;
    token.old_ = detail::context_load(id_);
    detail::context_store(id_, std::make_shared<const T>(std::move(value)));
    return token;
  }

  // Restores the value `token`'s set() replaced (or removes the value).
  // Throws std::runtime_error("<Token> has already been used once") on a
  // second reset, std::invalid_argument("<Token> was created by a different
  // ContextVar") or ("<Token> was created in a different Context") when the
  // token belongs elsewhere.
  void reset(Token& token) {
    if (token.used_) throw std::runtime_error("<Token> has already been used once");
    if (token.var_id_ != id_) throw std::invalid_argument("<Token> was created by a different ContextVar");
    if (token.context_id_ != detail::current_context().id)
      throw std::invalid_argument("<Token> was created in a different Context");
    detail::context_store(id_, token.old_);
    token.used_ = true;
  }

 private:
  std::string name_;
  std::uint64_t id_ = detail::next_context_var_id();
  std::shared_ptr<const T> default_;
};

}  // namespace runtime
