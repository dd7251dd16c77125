// Context store: per-task contexts, per-thread contexts outside tasks.
#include "runtime/context_var.hpp"

#include <atomic>

namespace runtime {
namespace detail {

namespace {
// Both counters are pre-incremented, so real ids start at 1 and never equal the 0 a default Token
// holds.
std::atomic<std::uint64_t> context_ids{0};
std::atomic<std::uint64_t> var_ids{0};
const std::shared_ptr<const ContextMap>& empty_map() {
  // Allocated once and never freed, so every default Context shares this map and it is never
  // destroyed.
  static const auto* empty = new std::shared_ptr<const ContextMap>(std::make_shared<const ContextMap>());
  return *empty;
}

thread_local std::shared_ptr<Context> tl_context;

Context& thread_context() {
  // A thread's own context is created on first use on that thread.
  if (!tl_context) tl_context = std::make_shared<Context>();
  return *tl_context;
}
}  // namespace

Context::Context() : id(++context_ids), values(empty_map()) {}
Context::Context(std::shared_ptr<const ContextMap> v) : id(++context_ids), values(std::move(v)) {}

Context& current_context() {
  // A task without a context falls back to the thread's own.
  if (auto* task = current_task(); task && task->context) return *task->context;
  return thread_context();
}

// Only the map pointer is copied; the copy gets a fresh id, so tokens made in the original are
// rejected in it.
std::shared_ptr<Context> copy_current_context() { return std::make_shared<Context>(current_context().values); }

std::uint64_t next_context_var_id() { return ++var_ids; }

// The previous thread context is kept and put back by the destructor; a null argument installs a
// fresh empty context.
ScopedThreadContext::ScopedThreadContext(std::shared_ptr<Context> context) : saved_(std::move(tl_context)) {
  tl_context = context ? std::move(context) : std::make_shared<Context>();
}

ScopedThreadContext::~ScopedThreadContext() { tl_context = std::move(saved_); }

void context_store(std::uint64_t id, std::shared_ptr<const void> value) {
  Context& ctx = current_context();
  // The whole map is copied and then replaced, so maps already shared with other contexts stay
  // unchanged.
  auto next = std::make_shared<ContextMap>(*ctx.values);
  if (value) {
    (*next)[id] = std::move(value);
  } else {
    // A null value erases the entry, which is how reset restores "no value".
    next->erase(id);
  }
  ctx.values = std::move(next);
}

std::shared_ptr<const void> context_load(std::uint64_t id) {
  const Context& ctx = current_context();
  auto it = ctx.values->find(id);
  return it == ctx.values->end() ? nullptr : it->second;
}

}  // namespace detail
}  // namespace runtime
