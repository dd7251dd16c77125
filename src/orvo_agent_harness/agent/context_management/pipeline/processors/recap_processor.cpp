// The recap processor: the summarize stage of the context pipeline, with the
// process-wide circuit breaker around its model summary.
//
// A model summary can fail in ways that call for different patience: a
// passing provider fault (short cooldown), a model or channel that does not
// exist (longer), rejected credentials (longest). The breaker counts failures
// in a row across every chat of the process and keeps the model out of use
// while it is open; the conversation is then compacted all the same by the
// deterministic fallback at the end of this file, so the agent never stalls on a
// history that only grows.
//
// Takes BaseProcessor and ProcessorContext from the pipeline base, and from
// the host: the configuration record, the summarizer, the pre-compact
// context, the task metrics, the cache-break detector, the token estimator,
// the authentication detector, the circuit-breaker metrics and the logger
// factory.
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>
#include <vector>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summarizer.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/artifact_tracker.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/task_metrics.hpp"
#include "orvo_agent_harness/observability/auth_detector.hpp"
#include "orvo_agent_harness/observability/metrics/circuit_breaker_metrics.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/clock.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

// Keywords of the error classes, matched in the lower-cased error text, in
// this order.
constexpr std::array<std::string_view, 4> AUTH_KEYWORDS = {"unauthorized", "forbidden", "invalid api key",
                                                           "authentication failed"};
constexpr std::array<std::string_view, 4> PERMANENT_KEYWORDS = {"model not found", "does not exist",
                                                                "not available", "no available channel"};
// HTTP statuses that make a failure permanent.
constexpr std::array<int, 2> PERMANENT_STATUS_CODES = {404, 503};

constexpr std::string_view LOGGER_NAME =
    "orvo_agent_harness.agent.context_management.pipeline.processors.recap_processor";
constexpr std::string_view COMPONENT = "summarize";
// Share of the window at or above which the hot-cache rule never defers.
constexpr double HOT_CACHE_LIMIT_RATIO = 0.9;
// Characters of the summary's goal shown in the done log.
constexpr std::size_t LOG_GOAL_CHARS = 50;

// The deterministic fallback: the marker compacted tool output carries
// (group 1 the tool, group 2 what it worked on), the cuts, the fixed texts.
const support::Regex COMPACTED_PATTERN("COMPACTED: (\\w+)\\((.+?)\\)");
constexpr std::size_t FALLBACK_GOAL_MAX_CHARS = 300;
constexpr std::size_t FALLBACK_ACTION_MAX_CHARS = 120;
constexpr std::size_t FALLBACK_MAX_COMPLETED_ACTIONS = 10;
constexpr std::size_t FALLBACK_MAX_FILES = 20;
constexpr double DEFAULT_TAIL_BUDGET_RATIO = 0.2;
constexpr std::string_view GOAL_PLACEHOLDER = "[Unable to extract goal]";
constexpr std::string_view FALLBACK_MARKER = "[Deterministic fallback — verify via files/commands] ";
constexpr std::string_view ELLIPSIS = "…";

// The breaker and the one-shot flag: one per process, as at load.
struct SummarizeState {
  int summarize_failures = 0;
  int fallback_calls = 0;
  std::optional<double> circuit_open_time = std::nullopt;
  int circuit_cooldown_seconds = CIRCUIT_COOLDOWN_AUTH;
  bool skip_next_api_token_check = false;
};

std::mutex state_mutex;
SummarizeState state;

support::Logger& recap_logger() {
  static support::Logger& module_logger = utils::get_agent_logger(LOGGER_NAME);
  return module_logger;
}

const support::Value* metadata_get(const support::Value& metadata, std::string_view key) {
  if (!metadata.is_object()) {
    throw support::TypeError("metadata is not a mapping (got " + std::string(metadata.type_name()) + ")");
  }
  auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &*found;
}

int cooldown_for(const std::string& error_type) {
  if (error_type == "auth") return CIRCUIT_COOLDOWN_AUTH;
  if (error_type == "permanent") return CIRCUIT_COOLDOWN_PERMANENT;
  return CIRCUIT_COOLDOWN_TRANSIENT;
}

// _set_failures with the mutex held.
void set_failures_locked(int n, const std::string& error_type) {
  state.summarize_failures = n;
  if (n < MAX_CONSECUTIVE_SUMMARIZE_FAILURES) return;
  state.circuit_open_time = runtime::wall_time();
  state.circuit_cooldown_seconds = cooldown_for(error_type);
  recap_logger().warning("[Summarize] Circuit breaker opened, cooldown: %ds (type: %s)",
                         state.circuit_cooldown_seconds, error_type);
}

void set_state_gauge(double value) {
  observability::metrics::circuit_breaker_state.labels({{"component", std::string(COMPONENT)}}).set(value);
}

void count_failure(const std::string& error_type) {
  observability::metrics::circuit_breaker_failures_total
      .labels({{"component", std::string(COMPONENT)}, {"error_type", error_type}})
      .inc();
}

bool contains_any(const std::string& text, const std::array<std::string_view, 4>& keywords) {
  for (std::string_view keyword : keywords) {
    if (text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// The error's HTTP status: its own when present and not 0, else its
// response's; nullopt when neither is known.
std::optional<int> status_code_of(const std::exception& exc) {
  const auto* api_error = dynamic_cast<const observability::APIStatusError*>(&exc);
  if (api_error == nullptr) return std::nullopt;
  if (api_error->status_code && *api_error->status_code != 0) return api_error->status_code;
  if (api_error->response) return api_error->response->status_code;
  return std::nullopt;
}

// The model summary failed with `exc`: classify, count, open the breaker when
// due, report through the metrics and the log. The caller then applies the
// deterministic fallback.
void record_summary_failure(const std::exception& exc) {
  const int previous = _get_failures();
  const std::string error_class = _classify_error_type(exc);
  if (observability::detect_auth_failure(exc)) {
    _set_failures(MAX_CONSECUTIVE_SUMMARIZE_FAILURES, "auth");
    _record_fallback_call();
    const std::string hint = observability::get_auth_error_hint(exc);
    recap_logger().error("[Summarize] Auth failure — circuit breaker opened (30min cooldown) | %s: %s | Hint: %s",
                         support::type_name(exc), exc.what(), hint);
    count_failure("auth");
    set_state_gauge(2);
    return;
  }
  const int count = previous + 1;
  _set_failures(count, error_class);
  _record_fallback_call();
  std::string label = error_class;
  if (error_class == "transient") {
    label = support::py_lower(exc.what()).find("timeout") != std::string::npos ? "timeout" : "other";
  }
  count_failure(label);
  if (count >= MAX_CONSECUTIVE_SUMMARIZE_FAILURES) set_state_gauge(2);
  recap_logger().warning(
      "[Summarize] LLM failed (%d/%d) [type: %s, cooldown: %ds] | %s: %s — using deterministic fallback", count,
      MAX_CONSECUTIVE_SUMMARIZE_FAILURES, error_class, _get_circuit_cooldown_seconds(), support::type_name(exc),
      exc.what());
}

}  // namespace

// ---- the breaker ---------------------------------------------------------------

int _get_failures() {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state.summarize_failures;
}

std::string _classify_error_type(const std::exception& exc) {
  const std::string text = support::py_lower(exc.what());
  if (contains_any(text, AUTH_KEYWORDS)) return "auth";
  if (contains_any(text, PERMANENT_KEYWORDS)) return "permanent";
  const std::optional<int> status = status_code_of(exc);
  for (int code : PERMANENT_STATUS_CODES) {
    if (status == code) return "permanent";
  }
  return "transient";
}

void _set_failures(int n, const std::string& error_type) {
  std::lock_guard<std::mutex> guard(state_mutex);
  set_failures_locked(n, error_type);
}

void _record_fallback_call() {
  std::lock_guard<std::mutex> guard(state_mutex);
  ++state.fallback_calls;
}

bool _is_circuit_open() {
  std::lock_guard<std::mutex> guard(state_mutex);
  if (state.summarize_failures < MAX_CONSECUTIVE_SUMMARIZE_FAILURES) return false;
  const double now = runtime::wall_time();
  if (!state.circuit_open_time) {
    state.circuit_open_time = now;
    return true;
  }
  const double elapsed = now - *state.circuit_open_time;
  if (!(elapsed > static_cast<double>(state.circuit_cooldown_seconds))) return true;
  recap_logger().info("[Summarize] Circuit breaker cooldown completed (%ds) — attempting auto-recovery",
                      state.circuit_cooldown_seconds);
  set_failures_locked(0, "auth");
  state.fallback_calls = 0;
  state.circuit_open_time = std::nullopt;
  set_state_gauge(0);
  return false;
}

bool _is_half_open_probe() {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state.fallback_calls > 0 && state.fallback_calls % HALF_OPEN_PROBE_INTERVAL == 0;
}

int _get_fallback_calls() {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state.fallback_calls;
}

std::optional<double> _get_circuit_open_time() {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state.circuit_open_time;
}

int _get_circuit_cooldown_seconds() {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state.circuit_cooldown_seconds;
}

bool _get_skip_next_api_token_check() {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state.skip_next_api_token_check;
}

void _reset_summarize_state_for_testing() {
  std::lock_guard<std::mutex> guard(state_mutex);
  state = SummarizeState{};
}

// ---- the processor ---------------------------------------------------------------

RecapProcessor::RecapProcessor(std::optional<infra::ContextConfig> config)
    : config(config ? std::move(*config) : infra::DEFAULT_CONTEXT_CONFIG) {}

std::string RecapProcessor::name() const { return "summarize"; }

bool RecapProcessor::_should_bypass_for_hot_cache(const ProcessorContext& context,
                                                  std::int64_t current_tokens) const {
  const auto window = static_cast<double>(infra::effective_window(config));
  if (static_cast<double>(current_tokens) >= window * HOT_CACHE_LIMIT_RATIO) return false;
  const support::Value* last_active = metadata_get(context.metadata, "last_activity_time");
  if (last_active == nullptr || !last_active->is_number()) return false;
  return runtime::wall_time() - last_active->get<double>() < HOT_CACHE_WINDOW_SECONDS;
}

runtime::Task<bool> RecapProcessor::should_process(ContextPtr context) {
  if (context->structured_summary) co_return false;
  if (support::is_set(metadata_get(context->metadata, "force_proactive_reset"))) {
    recap_logger().info("Explicit boundary reset: subtask ended, triggering proactive context compaction");
    co_return true;
  }
  bool ignore_api_tokens = false;
  {
    std::lock_guard<std::mutex> guard(state_mutex);
    ignore_api_tokens = std::exchange(state.skip_next_api_token_check, false);
  }
  if (!strategies::should_summarize(context->messages, config, ignore_api_tokens)) co_return false;

  const std::int64_t tokens = utils::estimate_messages_tokens(context->messages);
  if (_should_bypass_for_hot_cache(*context, tokens)) {
    recap_logger().info("[Summarize] Hot cache bypass (tokens=%d), marking compaction_debt_pending", tokens);
    context->metadata["compaction_debt_pending"] = true;
    if (context->chat_id && !context->chat_id->empty()) {
      if (auto metrics = tracking::get_task_metrics(*context->chat_id)) metrics->compaction_debt_pending = true;
    }
    co_return false;
  }
  recap_logger().info("[Summarize] Cold cache or hard limit reached (tokens=%d), starting summarization", tokens);
  co_return true;
}

runtime::Task<ContextPtr> RecapProcessor::process(ContextPtr context) {
  if (_skip_for_cache_preservation(*context, recap_logger(), "[Summarize]")) co_return context;

  const std::int64_t original_tokens = utils::estimate_messages_tokens(context->messages);
  support::Value last_msg_db_id;  // None when absent
  if (const support::Value* stored = metadata_get(context->metadata, "last_message_db_id")) last_msg_db_id = *stored;

  const bool circuit_open = _is_circuit_open();
  std::shared_ptr<chat::BaseChatModel> client = context->summarizer_llm ? context->summarizer_llm : context->llm;
  if (client == nullptr || (circuit_open && !_is_half_open_probe())) {
    const char* reason = circuit_open ? "circuit breaker tripped" : "no LLM client";
    recap_logger().warning("[Summarize] %s — using deterministic fallback", reason);
    _record_fallback_call();
    co_return _apply_deterministic_fallback(context, original_tokens, last_msg_db_id);
  }
  if (circuit_open) recap_logger().info("[Summarize] half-open probe — attempting LLM recovery");

  strategies::SummaryRequest request;
  request.focus_topic = _extract_focus_topic(context->metadata);
  request.pre_compact_message = strategies::get_pre_compact_message(*context);
  request.messages = context->messages;
  request.llm = client;
  request.chat_id = context->chat_id;
  request.config = config;

  std::optional<std::pair<chat::Messages, infra::StructuredSummary>> result;
  bool failed = false;
  try {
    auto summarizing = strategies::generate_structured_summary(std::move(request));
    auto produced = co_await std::move(summarizing);
    result.emplace(std::move(produced));
  } catch (const std::exception& exc) {
    // Cancellation is not a std::exception and passes through untouched.
    record_summary_failure(exc);
    failed = true;
  }
  if (failed) co_return _apply_deterministic_fallback(context, original_tokens, last_msg_db_id);

  context->messages = std::move(result->first);
  infra::StructuredSummary summary = std::move(result->second);
  {
    std::lock_guard<std::mutex> guard(state_mutex);
    set_failures_locked(0, "auth");
    state.fallback_calls = 0;
    state.skip_next_api_token_check = true;
  }
  set_state_gauge(0);

  const std::int64_t new_tokens = utils::estimate_messages_tokens(context->messages);
  const std::int64_t saved = original_tokens - new_tokens;
  context->tokens_saved += saved;
  const std::string goal_head = support::cp_prefix(summary.user_goal, LOG_GOAL_CHARS);
  context->structured_summary = std::move(summary);
  if (last_msg_db_id.is_string() && !last_msg_db_id.get_ref<const std::string&>().empty()) {
    context->last_summarized_message_id = last_msg_db_id.get<std::string>();
  }
  if (auto detector = infra::get_cache_break_detector()) detector->notify_compaction();
  recap_logger().info("[Summarize] done | goal: %s... | saved: %d tokens", goal_head, saved);
  co_return context;
}

std::string _extract_focus_topic(const support::Value& metadata) {
  const support::Value* intent = metadata_get(metadata, "compression_intent");
  if (intent == nullptr || !intent->is_object()) return {};
  auto hint = intent->find("user_goal_hint");
  if (hint == intent->end()) return {};
  if (!hint->is_string()) return {};
  return support::py_strip(hint->get_ref<const std::string&>());
}

// ---- the deterministic fallback ---------------------------------------------------

namespace {

// A message's content as text: a text as it is, anything else (a list of
// blocks) in its printed form.
std::string text_of(const chat::BaseMessage& message) {
  return message.content.is_string() ? message.content.get<std::string>() : support::py_repr(message.content);
}

// `text` when it has at most `n` characters, else its first `n` and "…".
std::string cut_text(const std::string& text, std::size_t n) {
  if (support::cp_len(text) <= n) return text;
  return support::cp_prefix(text, n) + std::string(ELLIPSIS);
}

// The created and modified paths of the chat's tracker, sorted, each once;
// empty without a tracker or on an ordinary error (not logged: the summary
// is complete without them).
std::vector<std::string> tracked_paths(const std::optional<std::string>& chat_id) {
  if (!chat_id || chat_id->empty()) return {};
  try {
    auto tracker = tracking::get_artifact_tracker(*chat_id);
    if (tracker == nullptr) return {};
    std::set<std::string> paths(tracker->created_files.begin(), tracker->created_files.end());
    paths.insert(tracker->modified_files.begin(), tracker->modified_files.end());
    return std::vector<std::string>(paths.begin(), paths.end());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

infra::StructuredSummary _build_deterministic_summary(const chat::Messages& messages,
                                                      const support::Value& metadata,
                                                      const std::optional<std::string>& chat_id) {
  std::string goal(GOAL_PLACEHOLDER);
  std::string active_task;
  std::string last_action;

  // Newest first: the goal and the active task from the newest user message,
  // the last action from the newest assistant message with text.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const chat::MessagePtr& message = *it;
    if (message == nullptr) continue;
    if (chat::as<chat::HumanMessage>(message) != nullptr) {
      const std::string text = text_of(*message);
      if (active_task.empty()) active_task = cut_text(text, FALLBACK_GOAL_MAX_CHARS);
      if (goal == GOAL_PLACEHOLDER) goal = cut_text(text, FALLBACK_GOAL_MAX_CHARS);
    } else if (chat::as<chat::AIMessage>(message) != nullptr && last_action.empty()) {
      last_action = cut_text(text_of(*message), FALLBACK_ACTION_MAX_CHARS);
    }
    if (goal != GOAL_PLACEHOLDER && !last_action.empty()) break;
  }

  // Oldest first: every compacted-output marker, each entry once.
  std::vector<std::string> completed_actions;
  std::unordered_set<std::string> seen_actions;
  for (const chat::MessagePtr& message : messages) {
    if (message == nullptr) continue;
    // A text is read where it is; only other content is printed first.
    const std::string printed = message->content.is_string() ? std::string() : text_of(*message);
    const std::string_view text =
        message->content.is_string() ? std::string_view(message->content.get_ref<const std::string&>()) : printed;
    for (const support::Match& match : COMPACTED_PATTERN.finditer(text)) {
      std::string entry = match.group(1) + ": " + match.group(2);
      if (seen_actions.insert(entry).second) completed_actions.push_back(std::move(entry));
    }
  }
  if (completed_actions.size() > FALLBACK_MAX_COMPLETED_ACTIONS) completed_actions.resize(FALLBACK_MAX_COMPLETED_ACTIONS);

  std::vector<std::string> files = tracked_paths(chat_id);
  if (files.size() > FALLBACK_MAX_FILES) files.resize(FALLBACK_MAX_FILES);

  std::string context_dump_path;
  const support::Value* snapshot = metadata_get(metadata, "context_snapshot_path");
  if (snapshot != nullptr && snapshot->is_string()) context_dump_path = snapshot->get<std::string>();

  return infra::StructuredSummary{
      .user_goal = std::string(FALLBACK_MARKER) + goal,
      .completed_actions = std::move(completed_actions),
      .key_findings = {},
      .errors_and_fixes = {},
      .files_modified = std::move(files),
      .last_action = std::move(last_action),
      .context_dump_path = std::move(context_dump_path),
      .active_task = std::move(active_task),
  };
}

ContextPtr RecapProcessor::_apply_deterministic_fallback(ContextPtr context, std::int64_t original_tokens,
                                                         const support::Value& last_msg_db_id) {
  infra::StructuredSummary summary =
      _build_deterministic_summary(context->messages, context->metadata, context->chat_id);
  chat::Messages head = strategies::extract_protected_head(context->messages);
  const double ratio = config.tail_budget_ratio.value_or(DEFAULT_TAIL_BUDGET_RATIO);
  const auto tail_budget = static_cast<std::int64_t>(static_cast<double>(infra::effective_window(config)) * ratio);
  chat::Messages tail = strategies::extract_recent_messages(context->messages, tail_budget);
  chat::MessagePtr summary_message = strategies::create_summary_message(summary, context->chat_id);
  context->messages = strategies::prepend_pre_compact_message(head, chat::Messages{summary_message}, tail, *context);

  const std::int64_t saved = original_tokens - utils::estimate_messages_tokens(context->messages);
  context->tokens_saved += saved;
  const std::string goal_head = support::cp_prefix(summary.user_goal, LOG_GOAL_CHARS);
  context->structured_summary = std::move(summary);
  context->metadata["summarize_fallback_used"] = true;
  if (last_msg_db_id.is_string() && !last_msg_db_id.get_ref<const std::string&>().empty()) {
    context->last_summarized_message_id = last_msg_db_id.get<std::string>();
  }
  if (auto detector = infra::get_cache_break_detector()) detector->notify_compaction();
  {
    std::lock_guard<std::mutex> guard(state_mutex);
    state.skip_next_api_token_check = true;
  }
  recap_logger().info("[Summarize] deterministic fallback applied | goal: %s... | saved: %d tokens", goal_head,
                      saved);
  return context;
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
