// Error kinds of the host that C++ has no standard type for, and the name the
// host prints for an error's type.
//
// Where C++ has a standard type the modules use it directly:
// std::invalid_argument for the host's ValueError, std::runtime_error for its
// RuntimeError. Every error here derives from std::runtime_error, so
// `catch (const std::exception&)` catches it, and what() is the fixed text
// given at construction, byte for byte.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support {

// Base of every error that knows the type name the host prints for it.
// Derive from it (directly or through one of the kinds below) and override
// type_name() so that support::type_name() reports the right name for an
// error defined in a later module.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The host's printed type name, e.g. "TypeError".
  virtual std::string type_name() const = 0;
};

// The host's TypeError: an operation applied to a value of the wrong kind.
class TypeError : public HostError {
 public:
  using HostError::HostError;
  std::string type_name() const override { return "TypeError"; }
};

// The host's KeyError: a mapping has no such key. what() is the text as
// given; the host prints a key error as the quoted form of its key, so pass
// py_str_repr(key) where that printed form matters.
class KeyError : public HostError {
 public:
  using HostError::HostError;
  std::string type_name() const override { return "KeyError"; }
};

// A record failed validation (a field out of bounds, a missing required
// field, a value outside an enumeration).
class ValidationError : public HostError {
 public:
  using HostError::HostError;
  std::string type_name() const override { return "ValidationError"; }
};

// Throws ValidationError("<record>.<field>: <problem>"), the form in which a
// validated record reports the field that failed, e.g.
// "SkillCaptureResult.content: Field required".
[[noreturn]] void invalid_field(std::string_view record, std::string_view field, std::string_view problem);

// The host's LookupError: a lookup found nothing (e.g. a context variable
// that has no value and no default).
class LookupError : public HostError {
 public:
  using HostError::HostError;
  std::string type_name() const override { return "LookupError"; }
};

// The type name the host prints for `error`:
//   a HostError                      -> its own type_name()
//   a class named TimeoutError       -> "TimeoutError" (in any namespace)
//   std::bad_alloc                   -> "MemoryError"
//   std::invalid_argument            -> "ValueError"
//   std::out_of_range                -> "IndexError" (e.g. "no such group")
//   std::overflow_error              -> "OverflowError" (e.g. "date value out of range")
//   any other std::runtime_error     -> "RuntimeError"
//   anything else                    -> "Exception"
// Never throws.
std::string type_name(const std::exception& error);

}  // namespace support
