// The logger registry and the sinks (captures, stderr). Registry and sink
// state are created on first use and never destroyed, so a logger may be
// used from static destructors and from threads that outlive main().
#include "support/logging.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "support/errors.hpp"
#include "support/value.hpp"

namespace support {

// The attached captures and the stderr level. One mutex orders the records
// every sink receives; a capture's own mutex guards its list for readers.
struct LogSinks {
  std::mutex mu;
  std::vector<LogCapture*> captures;
  std::atomic<int> capture_count{0};
  std::atomic<int> stderr_level{static_cast<int>(Level::info)};

  static LogSinks& get() {
    static LogSinks* sinks = new LogSinks;  // never destroyed, see the file comment
    return *sinks;
  }

  void dispatch(const LogRecord& record) {
    const std::lock_guard lock(mu);
    if (!captures.empty()) {
      for (LogCapture* c : captures) c->add(record);
      return;
    }
    if (static_cast<int>(record.level) < stderr_level.load()) return;
    std::string text(level_name(record.level));
    text += ' ';
    text += record.logger;
    text += ": ";
    text += record.message;
    text += '\n';
    if (!record.exc_text.empty()) {
      text += record.exc_text;
      text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  void write_stderr(const std::string& text) {
    const std::lock_guard lock(mu);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

  static Registry& get() {
    static Registry* registry = new Registry;  // never destroyed, see the file comment
    return *registry;
  }
};

std::string demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return out;
}

// The host's last traceback line for an exception: "TypeName: text", or
// only the type name when the text is empty.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    const std::string type = type_name(e);
    return what.empty() ? type : type + ": " + what;
  } catch (...) {
    // Only a copy of an exception the caller still holds is inspected here;
    // nothing is swallowed (cancellation included): the caller decides what
    // happens to the original. Such a type has no what(), so its name is
    // the text.
    const std::type_info* type = error.__cxa_exception_type();
    return type != nullptr ? demangled(*type) : "unknown exception";
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "LEVEL";
}

bool Logger::is_enabled_for(Level level) const {
  const LogSinks& sinks = LogSinks::get();
  return sinks.capture_count.load() > 0 || static_cast<int>(level) >= sinks.stderr_level.load();
}

void Logger::emit_record(Level level, std::exception_ptr error, std::string_view fmt, bool has_args,
                   std::initializer_list<FormatArg> args) {
  LogRecord record{name_, level, {}, {}};
  if (has_args) {
    try {
      record.message = py_format_args(fmt, args);
    } catch (const std::exception& e) {
      // The host's logging reports a bad format on stderr and goes on; the
      // caller's own work is not disturbed by a faulty log call.
      std::string report = "--- Logging error ---\n";
      report += type_name(e) + ": " + e.what() + "\n";
      report += "Logger: " + name_ + "\n";
      report += "Message: " + py_str_repr(fmt) + "\n";
      report += "Arguments: (";
      for (const FormatArg& a : args) {
        report += py_format_args("%r", {a});
        report += args.size() == 1 ? "," : (&a == args.end() - 1 ? "" : ", ");
      }
      report += ")\n";
      LogSinks::get().write_stderr(report);
      return;
    }
  } else {
    record.message = std::string(fmt);
  }
  if (error) record.exc_text = exception_text(error);
  LogSinks::get().dispatch(record);
}

Logger& get_logger(std::string_view dotted_name) {
  if (dotted_name.empty()) dotted_name = "root";
  Registry& registry = Registry::get();
  const std::lock_guard lock(registry.mu);
  const auto it = registry.loggers.find(dotted_name);
  if (it != registry.loggers.end()) return *it->second;
  std::unique_ptr<Logger> logger(new Logger(std::string(dotted_name)));
  Logger& ref = *logger;
  registry.loggers.emplace(std::string(dotted_name), std::move(logger));
  return ref;
}

void set_stderr_level(Level level) { LogSinks::get().stderr_level.store(static_cast<int>(level)); }

LogCapture::LogCapture() {
  LogSinks& sinks = LogSinks::get();
  const std::lock_guard lock(sinks.mu);
  sinks.captures.push_back(this);
  sinks.capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  LogSinks& sinks = LogSinks::get();
  const std::lock_guard lock(sinks.mu);
  std::erase(sinks.captures, this);
  sinks.capture_count.fetch_sub(1);
}

void LogCapture::add(const LogRecord& record) {
  const std::lock_guard lock(mu_);
  records_.push_back(record);
}

const std::vector<LogRecord>& LogCapture::records() const { return records_; }

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const LogRecord& r : records_) {
    const std::string_view name = r.logger;
    const bool in_tree = logger.empty() || name == logger ||
                         (name.size() > logger.size() && name.starts_with(logger) && name[logger.size()] == '.');
    if (in_tree) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const LogRecord& r : records_) out.push_back(std::string(level_name(r.level)) + " " + r.logger + ": " + r.message);
  return out;
}

void LogCapture::clear() {
  const std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace support
