// Named loggers as the host's logging registry gives them: one logger per
// dotted name, four levels, messages built with the host's `%` formatting
// (support/pyformat.hpp), an exception's text attached for exc_info.
//
// Where records go: to every LogCapture that is alive; when none is alive,
// to stderr as "LEVEL name: message" (then the exception text, if any, on
// its own line), for records at or above the stderr level (INFO by default).
// So a test that attaches a capture sees every record, debug included, and
// its run stays quiet. All of it is safe to use from several threads.
#pragma once

#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pyformat.hpp"

namespace support {

enum class Level { debug, info, warning, error };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(Level level);

// One log event as the sinks receive it. `message` is the final text;
// `exc_text` is "TypeName: what()" of the attached exception ("" when none).
struct LogRecord {
  std::string logger;
  Level level;
  std::string message;
  std::string exc_text;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The dotted name given to get_logger.
  const std::string& name() const { return name_; }

  // Logs py_format(fmt, args...) at the level. As in the host, a call
  // without arguments logs `fmt` as it is ("100%" stays "100%"). A format
  // that does not fit its arguments never throws: like the host, the logger
  // writes a "--- Logging error ---" report to stderr and drops the record.
  template <class... Args>
  void log(Level level, std::string_view fmt, const Args&... args) {
    if (is_enabled_for(level)) emit_record(level, nullptr, fmt, sizeof...(Args) > 0, {FormatArg(args)...});
  }
  template <class... Args>
  void debug(std::string_view fmt, const Args&... args) {
    log(Level::debug, fmt, args...);
  }
  template <class... Args>
  void info(std::string_view fmt, const Args&... args) {
    log(Level::info, fmt, args...);
  }
  template <class... Args>
  void warning(std::string_view fmt, const Args&... args) {
    log(Level::warning, fmt, args...);
  }
  template <class... Args>
  void error(std::string_view fmt, const Args&... args) {
    log(Level::error, fmt, args...);
  }

  // As log(), with the text of `error` attached (the host's exc_info):
  // "ValueError: bad input" (support::type_name and what(); just the type
  // name when what() is empty). A null `error` attaches nothing.
  template <class... Args>
  void log_exc(Level level, std::exception_ptr error, std::string_view fmt, const Args&... args) {
    if (is_enabled_for(level)) emit_record(level, error, fmt, sizeof...(Args) > 0, {FormatArg(args)...});
  }

  // Whether a record at `level` would go anywhere (a capture is alive, or
  // the level reaches the stderr level). Used to skip formatting.
  bool is_enabled_for(Level level) const;

 private:
  friend Logger& get_logger(std::string_view dotted_name);
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void emit_record(Level level, std::exception_ptr error, std::string_view fmt, bool has_args,
             std::initializer_list<FormatArg> args);

  std::string name_;
};

// The one logger of that name: every call with the same name returns the
// same object, which lives until the process ends. "" names the root logger
// ("root"), as in the host.
Logger& get_logger(std::string_view dotted_name);

// The lowest level the stderr sink writes (INFO unless changed).
void set_stderr_level(Level level);

// Captures every record, from every thread, while it is alive (several
// captures may be alive at once; each sees every record). While any capture
// is alive nothing is written to stderr. Not copyable or movable.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, in order. The reference is stable only while no
  // other thread logs; use messages()/lines() while worker threads run.
  const std::vector<LogRecord>& records() const;
  // The messages of the records of logger `logger` and of its descendants
  // ("a.b" also takes "a.b.c", as in the host's hierarchy); every message
  // when `logger` is empty.
  std::vector<std::string> messages(std::string_view logger = {}) const;
  // Every record as the stderr sink writes its first line:
  // "LEVEL name: message".
  std::vector<std::string> lines() const;
  void clear();

 private:
  friend struct LogSinks;
  void add(const LogRecord& record);

  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace support
