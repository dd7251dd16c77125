/*
 * Checks that each error kind reports the type name the host prints and keeps its construction
 * text as what(). It throws one of each from a table and catches each as std::exception. It also
 * checks that invalid_field joins record, field and problem into one message.
 */
#include "support/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace timing {
// Stands for the runtime's TimeoutError, recognised by its class name.
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace timing

namespace support {
namespace {

// A later module's error that names its own host type.
class ImportError : public HostError {
 public:
  using HostError::HostError;
  // Overriding type_name() here shows a HostError from outside the header naming its own host type
  // through support::type_name().
  std::string type_name() const override { return "ImportError"; }
};

TEST(Errors, TypeNamesAsTheHostPrintsThem) {
  struct Row {
    std::function<void()> raise;
    const char* name;
    const char* text;
  };
  // Each row throws through a std::function, so one catch site serves every kind; a null text
  // skips the what() check, since std::bad_alloc's text is left to the library.
  const Row rows[] = {
      {[] { throw TypeError("bad operand"); }, "TypeError", "bad operand"},
      {[] { throw KeyError("'missing'"); }, "KeyError", "'missing'"},
      {[] { throw ValidationError("confidence out of range"); }, "ValidationError", "confidence out of range"},
      {[] { throw LookupError("<ContextVar name='x'>"); }, "LookupError", "<ContextVar name='x'>"},
      {[] { throw ImportError("no module"); }, "ImportError", "no module"},
      {[] { throw timing::TimeoutError("took too long"); }, "TimeoutError", "took too long"},
      {[] { throw std::invalid_argument("bad value"); }, "ValueError", "bad value"},
      {[] { throw std::out_of_range("no such group"); }, "IndexError", "no such group"},
      {[] { throw std::overflow_error("date value out of range"); }, "OverflowError", "date value out of range"},
      {[] { throw std::runtime_error("boom"); }, "RuntimeError", "boom"},
      {[] { throw std::bad_alloc(); }, "MemoryError", nullptr},
      {[] { throw std::logic_error("other"); }, "Exception", "other"},
  };
  for (const auto& row : rows) {
    try {
      row.raise();
      // Reached only when a row's raise() returns instead of throwing.
      ADD_FAILURE() << "nothing thrown for " << row.name;
    } catch (const std::exception& error) {
      EXPECT_EQ(type_name(error), row.name);
      if (row.text != nullptr) {
        EXPECT_STREQ(error.what(), row.text);
      }
    }
  }
}

TEST(Errors, InvalidFieldNamesRecordAndField) {
  try {
    invalid_field("SkillCaptureResult", "content", "Field required");
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    // The message is record and field joined by a dot, then a colon and a space, then the problem.
    EXPECT_STREQ(e.what(), "SkillCaptureResult.content: Field required");
  }
}

}  // namespace
}  // namespace support
