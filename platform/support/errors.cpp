// The host's printed type names for the errors the modules raise.
#include "support/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

namespace support {
namespace {

// The class name of the error's dynamic type without its namespaces
// ("runtime::TimeoutError" -> "TimeoutError"); empty if it cannot be told.
std::string unqualified_class_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return {};
  std::string_view name(demangled.get());
  const auto cut = name.rfind("::");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 2);
  return std::string(name);
}

}  // namespace

std::string type_name(const std::exception& error) {
  if (const auto* host = dynamic_cast<const HostError*>(&error)) return host->type_name();
  // The runtime's TimeoutError lives in a library this one must not depend
  // on, so it is recognised by its class name.
  if (unqualified_class_name(error) == "TimeoutError") return "TimeoutError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::overflow_error*>(&error)) return "OverflowError";
  if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
  return "Exception";
}

[[noreturn]] void invalid_field(std::string_view record, std::string_view field, std::string_view problem) {
  std::string text(record);
  text += '.';
  text += field;
  text += ": ";
  text += problem;
  throw ValidationError(text);
}

}  // namespace support
