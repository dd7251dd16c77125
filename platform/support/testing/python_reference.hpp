// Test helpers: python3.11 as the reference side of comparison tests.
// Tests that use it say so in their names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/value.hpp"

namespace support::testing {

// Debian's python3.11, pinned so another python on PATH cannot answer.
inline constexpr const char* kPython = "/usr/bin/python3.11";

// Whether kPython is installed.
bool python_available();

// Runs `script` once with kPython. The script reads its JSON input from the
// file named by sys.argv[1] and writes its JSON answer to the file named by
// sys.argv[2]; gives that answer. Files live in a temporary folder that is
// removed afterwards. Throws std::runtime_error when python fails.
Value run_python(std::string_view script, const Value& input);

// For each input (UTF-8 bytes, decoded in python with errors="replace")
// evaluates `expression` with the text bound to `s` and gives the results in
// input order. The expression may call try_float(s): repr(float(s)), or None
// when float() rejects the text; and try_int(s): str(int(s)), or None when
// int() rejects it.
std::vector<Value> eval_each(const std::string& expression, const std::vector<std::string>& inputs);

}  // namespace support::testing
