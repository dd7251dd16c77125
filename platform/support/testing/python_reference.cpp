/*
 * Runs reference scripts under the pinned python3.11 for comparison tests. run_python writes a
 * script and its JSON input into a temporary folder, runs the interpreter through the shell with
 * the script, input and output paths as arguments, and parses the JSON the script wrote back.
 * eval_each wraps one expression into a script that evaluates it over a list of hex-encoded
 * inputs.
 */
#include "support/testing/python_reference.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fs.hpp"
#include "support/json_text.hpp"

namespace support::testing {

bool python_available() { return std::filesystem::exists(kPython); }

Value run_python(std::string_view script, const Value& input) {
  TempDir dir("python_reference");
  const auto script_path = dir.path() / "reference.py";
  const auto in_path = dir.path() / "in.json";
  const auto out_path = dir.path() / "out.json";
  // Each temporary stream is flushed and closed at the end of its statement, so both files are
  // complete before python starts.
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(in_path, std::ios::binary) << dump_json(input);
  const std::string command =
      std::string(kPython) + " " + script_path.string() + " " + in_path.string() + " " + out_path.string();
  // Any non-zero status from std::system is reported with the full command line.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("python3.11 failed: " + command);
  std::ifstream out(out_path, std::ios::binary);
  std::stringstream text;
  text << out.rdbuf();
  return Value::parse(text.str());
}

std::vector<Value> eval_each(const std::string& expression, const std::vector<std::string>& inputs) {
  // Inputs travel as hex, so invalid UTF-8 reaches python byte for byte.
  auto hex = [](std::string_view bytes) {
    // Each byte becomes two lower-case hex digits, high nibble first, which bytes.fromhex in the
    // script reverses.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
      out += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
  };
  // `expression` is spliced into the body of run(s), so it must be a single Python expression;
  // results go out as one JSON list in input order.
  const std::string script =
      "import json, math, sys\n"
      "def try_float(s):\n"
      "    try:\n"
      "        return repr(float(s))\n"
      "    except ValueError:\n"
      "        return None\n"
      "def try_int(s):\n"
      "    try:\n"
      "        return str(int(s))\n"
      "    except ValueError:\n"
      "        return None\n"
      "def run(s):\n"
      "    return " + expression + "\n"
      "with open(sys.argv[1]) as f:\n"
      "    inputs = json.load(f)\n"
      "with open(sys.argv[2], 'w') as f:\n"
      "    json.dump([run(bytes.fromhex(h).decode('utf-8', 'replace')) for h in inputs], f)\n";
  Value hexed = Value::array();
  for (const auto& input : inputs) hexed.push_back(hex(input));
  const Value results = run_python(script, hexed);
  // Results are paired with inputs by index, so a non-array answer or any other count is an error.
  if (!results.is_array() || results.size() != inputs.size()) {
    throw std::runtime_error("python3.11 gave too few results");
  }
  return std::vector<Value>(results.begin(), results.end());
}

}  // namespace support::testing
