// Errors of the asynchronous runtime.
//
// CancelledError is the cancellation signal, thrown at a task's suspension
// point. It deliberately does not derive from std::exception, so
// `catch (const std::exception&)` ("catch ordinary errors") lets it pass.
// TimeoutError is an ordinary error (std::runtime_error).
#pragma once

#include <stdexcept>

namespace runtime {

// Thrown into a cancelled task at its current or next suspension point.
// GUARANTEES: not a std::exception; what() is "CancelledError".
class CancelledError {
 public:
  const char* what() const noexcept { return "CancelledError"; }
};

// A bounded wait ran out of time (wait_for). Jobs may throw it too.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("") {}
  explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

// ContextVar::get found no value and the variable has no default.
// what() is "<ContextVar name='NAME'>".
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace runtime
