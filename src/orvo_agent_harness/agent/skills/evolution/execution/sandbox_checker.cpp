// Sandbox dry run: static analysis through embedded CPython's ast module, the
// byte-compile test through the toolkit's test executor, and the verification
// commands through the toolkit's local executor in a temporary workspace.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "orvo_agent_harness/agent/skills/evolution/execution/sandbox_checker.hpp"

#include <stdlib.h>

#include <climits>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

namespace code_execution = toolkits::code_execution;
namespace executors = toolkits::code_execution::executors;

constexpr std::string_view kLoggerName = "orvo_agent_harness.agent.skills.evolution.execution.sandbox_checker";

// A fenced Python block: the fence must be exactly "```python" and a line
// feed; the code ends at the first line feed followed by "```" (what the
// pattern "```python\n(.*?)\n```" finds with the dot matching line breaks).
constexpr std::string_view kCodeFenceOpen = "```python\n";
constexpr std::string_view kCodeFenceClose = "\n```";

// An interpreter started with an inline script in a shell command.
const support::Regex INLINE_SCRIPT_RE("(python|python3|node)" + std::string(support::PY_SPACE) + "+-c" +
                                      std::string(support::PY_SPACE) + "+[\"']");

constexpr std::string_view kBlockSeparator = "\n\n";
constexpr std::string_view kSessionPrefix = "val_";

// The test module handed to the test executor: byte-compiles the skill file
// with compile errors raised.
constexpr std::string_view kSyntaxTestCode =
    "import py_compile\n"
    "\n"
    "\n"
    "def test_syntax():\n"
    "    py_compile.compile(\"skill_under_test.md\", doraise=True)\n";

// ---- embedded CPython -------------------------------------------------------

// Helpers run inside the interpreter. parse() guards only the parse;
// forbidden_call() walks breadth-first (ast.walk) and may raise.
constexpr const char* kAstHelpers = R"(import ast

def parse(code):
    try:
        return (0, None, None, ast.parse(code))
    except SyntaxError as e:
        return (1, str(e.msg), e.lineno, None)
    except Exception as e:
        return (2, str(e), None, None)

def forbidden_call(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in ("eval", "exec"):
            return node.func.id
    return None
)";

struct Interpreter {
  PyObject* parse = nullptr;
  PyObject* forbidden_call = nullptr;
};

// Owns one reference.
class PyRef {
 public:
  explicit PyRef(PyObject* p = nullptr) : p_(p) {}
  ~PyRef() { Py_XDECREF(p_); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// Holds the GIL for one scope.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// The pending Python error as "<Type>: <message>" (cleared).
std::string take_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  PyRef t(type), v(value), tb(trace);
  std::string text = "Python error";
  if (type) {
    if (const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name) text = name;
  }
  if (value) {
    PyRef s(PyObject_Str(value));
    if (s) {
      if (const char* msg = PyUnicode_AsUTF8(s.get()); msg && *msg) text += std::string(": ") + msg;
    }
  }
  PyErr_Clear();
  return text;
}

// The interpreter, started on first use: Debian's Python 3.11 in isolated
// mode (no environment variables, no user site), no signal handlers; the GIL
// is released between calls.
const Interpreter& interpreter() {
  static Interpreter interp;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Py_IsInitialized()) {
      PyConfig config;
      PyConfig_InitIsolatedConfig(&config);
      config.install_signal_handlers = 0;
      PyStatus status = PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3.11");
      if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
      PyConfig_Clear(&config);
      if (PyStatus_Exception(status)) {
        throw std::runtime_error(std::string("cannot start the Python interpreter: ") +
                                 (status.err_msg ? status.err_msg : "unknown error"));
      }
      PyEval_SaveThread();
    }
    Gil gil;
    PyRef code(Py_CompileString(kAstHelpers, "<sandbox_checker>", Py_file_input));
    if (!code) throw std::runtime_error(take_python_error());
    PyRef module(PyImport_ExecCodeModule("_orvo_sandbox_ast", code.get()));
    if (!module) throw std::runtime_error(take_python_error());
    interp.parse = PyObject_GetAttrString(module.get(), "parse");
    interp.forbidden_call = PyObject_GetAttrString(module.get(), "forbidden_call");
    if (!interp.parse || !interp.forbidden_call) throw std::runtime_error(take_python_error());
  });
  return interp;
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();
    return "None";
  }
  return std::string(data, static_cast<size_t>(size));
}

// ---- parts of the dry run ----------------------------------------------------

// The active test override, or null.
const SandboxToolkit* toolkit_override = nullptr;

std::shared_ptr<executors::SubprocessCodeExecutor> make_test_executor(double timeout_seconds) {
  if (toolkit_override && toolkit_override->make_test_executor) {
    return toolkit_override->make_test_executor(timeout_seconds, false);
  }
  return std::make_shared<executors::SubprocessCodeExecutor>(timeout_seconds, false);
}

std::shared_ptr<executors::local::LocalExecutor> make_local_executor(const code_execution::ExecutionConfig& config,
                                                                     const std::filesystem::path& workspace) {
  if (toolkit_override && toolkit_override->make_local_executor) {
    return toolkit_override->make_local_executor(config, workspace);
  }
  return std::make_shared<executors::local::LocalExecutor>(config, workspace);
}

// The time limit's whole seconds, the fraction dropped toward zero. A value
// beyond the integer range is held at its bound; NaN and infinities raise as
// the host's int() does.
int whole_seconds(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(seconds)) throw std::overflow_error("cannot convert float infinity to integer");
  const double truncated = std::trunc(seconds);
  if (truncated >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (truncated <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(truncated);
}

// The code of every fenced Python block, in order, as the non-overlapping
// matches of the block pattern. Scanned with plain substring searches, in
// time linear in the text and without a match engine's limits, so a large
// skill or one with an unclosed fence gives its blocks (or none), not an
// error. With no closing fence after an opening one there is none after any
// later opening either, so the scan ends there.
std::vector<std::string> code_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  size_t from = 0;
  for (;;) {
    const size_t open = text.find(kCodeFenceOpen, from);
    if (open == std::string_view::npos) break;
    const size_t code = open + kCodeFenceOpen.size();
    const size_t close = text.find(kCodeFenceClose, code);
    if (close == std::string_view::npos) break;
    blocks.emplace_back(text.substr(code, close - code));
    from = close + kCodeFenceClose.size();
  }
  return blocks;
}

std::string or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

bool holds_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// A fresh private folder under the system's temporary folder.
std::filesystem::path make_workspace() {
  std::string pattern = (std::filesystem::temp_directory_path() / "skill_verify_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

// The step's "command": none when missing or null; raises when the step is
// not a mapping or the command is not a text.
std::optional<std::string> command_of(const support::Value& step) {
  if (!step.is_object()) throw support::TypeError("verification step must be a mapping, got " + std::string(step.type_name()));
  auto it = step.find("command");
  if (it == step.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    if (!support::is_set(*it)) return std::string();  // false or 0: counts as empty
    throw support::TypeError("verification step command must be a text, got " + std::string(it->type_name()));
  }
  return it->get<std::string>();
}

}  // namespace

std::string _syntax_error_message(std::string_view code, std::string_view msg, std::optional<long long> lineno) {
  std::string message = "SyntaxError: " + std::string(msg) + " at line " + (lineno ? std::to_string(*lineno) : "None");
  const std::vector<std::string> lines = support::splitlines(code);
  if (lineno && *lineno >= 1 && static_cast<unsigned long long>(*lineno) <= lines.size()) {
    message += "\n```python\n" + lines[static_cast<size_t>(*lineno - 1)] + "\n```";
  }
  return message;
}

SandboxChecker::SandboxChecker(double timeout_seconds)
    : _timeout_seconds(timeout_seconds), _test_executor(make_test_executor(timeout_seconds)) {}

SandboxResult SandboxChecker::_run_ast_analysis(std::string_view code) const {
  const Interpreter& interp = interpreter();
  std::string forbidden;
  {
    Gil gil;
    PyRef text(PyUnicode_DecodeUTF8(code.data(), static_cast<Py_ssize_t>(code.size()), "replace"));
    if (!text) throw std::runtime_error(take_python_error());
    PyRef outcome(PyObject_CallOneArg(interp.parse, text.get()));
    if (!outcome) throw std::runtime_error(take_python_error());
    const long kind = PyLong_AsLong(PyTuple_GetItem(outcome.get(), 0));
    if (kind == 1) {
      const std::string msg = utf8_of(PyTuple_GetItem(outcome.get(), 1));
      PyObject* lineno = PyTuple_GetItem(outcome.get(), 2);
      std::optional<long long> line;
      if (lineno != Py_None) line = PyLong_AsLongLong(lineno);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        line.reset();
      }
      return {false, _syntax_error_message(code, msg, line)};
    }
    if (kind == 2) return {false, "ParseError: " + utf8_of(PyTuple_GetItem(outcome.get(), 1))};
    PyRef found(PyObject_CallOneArg(interp.forbidden_call, PyTuple_GetItem(outcome.get(), 3)));
    if (!found) throw std::runtime_error(take_python_error());
    if (found.get() != Py_None) forbidden = utf8_of(found.get());
  }
  if (!forbidden.empty()) {
    return {false, "HighRiskOperation: Use of '" + forbidden + "' is strictly prohibited.\n```python\n" + forbidden +
                       "(...)\n```"};
  }
  return {true, "AST analysis passed"};
}

runtime::Task<SandboxResult> SandboxChecker::dry_run_skill(evolution::core::SkillRecord skill) const {
  support::Logger& log = support::get_logger(kLoggerName);

  const std::vector<std::string> blocks = code_blocks(skill.content);

  if (!blocks.empty()) {
    std::string code;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i) code += kBlockSeparator;
      code += blocks[i];
    }
    SandboxResult analysis = _run_ast_analysis(code);
    if (!analysis.first) {
      log.warning("AST Static Analysis failed for " + skill.name + ": " + analysis.second);
      co_return SandboxResult{false, analysis.second};
    }
    std::string test_code(kSyntaxTestCode);
    executors::TestRunResult test = co_await _test_executor->run_tests(code, std::move(test_code), skill.name);
    if (!test.passed) {
      log.warning("Dry-run syntax check failed for " + skill.name + ":\n" + or_none(test.stdout_text) + "\n" +
                  or_none(test.stderr_text));
      const std::string output = holds_text(test.stderr_text) ? *test.stderr_text : or_none(test.stdout_text);
      co_return SandboxResult{false, "Syntax Check Failed: " + output};
    }
  }

  if (!skill.verification_steps.empty()) {
    const int seconds = whole_seconds(_timeout_seconds);
    code_execution::ExecutionConfig config;
    config.local.max_execution_time = seconds;
    config.network.allow_network = false;
    const std::filesystem::path workspace = make_workspace();

    std::optional<SandboxResult> early;
    std::exception_ptr error;
    try {
      std::shared_ptr<executors::local::LocalExecutor> scope = make_local_executor(config, workspace);
      executors::CodeExecutorPtr executor = co_await scope->aenter();
      std::exception_ptr inner;
      try {
        for (const support::Value& step : skill.verification_steps) {
          const std::optional<std::string> command = command_of(step);
          if (!command || command->empty()) continue;
          if (INLINE_SCRIPT_RE.search(*command)) {
            early = SandboxResult{false,
                                  "HighRiskOperation: Inline script execution via bash (`python -c`) is strictly "
                                  "prohibited to prevent AST bypasses.\n```bash\n" +
                                      *command + "\n```"};
            break;
          }
          executors::ExecutionContext request;
          request.code = *command;
          request.timeout = seconds;
          request.allow_network = false;
          request.workspace_root = workspace;
          request.work_dir = workspace;
          request.session_id = std::string(kSessionPrefix) + skill.name;
          executors::ExecutionResult result = co_await executor->execute_bash(std::move(request));
          if (!result.success) {
            log.warning("Skill " + skill.name + " verification step failed or rejected: " + *command + "\n" +
                        or_none(result.stderr_text) + "\n" + or_none(result.error));
            const std::string detail = holds_text(result.stderr_text) ? *result.stderr_text : or_none(result.error);
            early = SandboxResult{false, "Verification Step Failed: " + detail};
            break;
          }
        }
      } catch (...) {
        inner = std::current_exception();  // rethrown below, once the scope is left
      }
      // An error or a cancellation of the steps reaches the caller even when
      // the scope's exit reports it handled: the steps after it never ran, so
      // the run must not pass.
      co_await scope->aexit(inner);
      if (inner) std::rethrow_exception(inner);
    } catch (...) {
      error = std::current_exception();  // rethrown once the workspace is gone
    }
    std::filesystem::remove_all(workspace);
    if (error) std::rethrow_exception(error);
    if (early) co_return *early;
  }

  log.info("Dry-run sandbox passed securely for " + skill.name);
  co_return SandboxResult{true, "Passed"};
}

ScopedSandboxToolkit::ScopedSandboxToolkit(SandboxToolkit toolkit)
    : toolkit_(std::move(toolkit)), previous_(toolkit_override) {
  toolkit_override = &toolkit_;
}

ScopedSandboxToolkit::~ScopedSandboxToolkit() { toolkit_override = previous_; }

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
