// The unified diff of the patch module: the host's diff of two texts, with a
// marker after a last line that has no line break.
#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "support/difflib.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

// Whether `line` (well-formed UTF-8) ends with one of the line breaks of
// splitlines.
bool ends_with_line_break(std::string_view line) {
  for (const std::string_view line_break : {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"}) {
    if (line.ends_with(line_break)) return true;
  }
  return false;
}

}  // namespace

std::string compute_unified_diff(std::string_view original, std::string_view updated, std::string_view filename,
                                 int context) {
  if (context < 0) throw std::invalid_argument("context must be 0 or more");
  const std::string from = "a/" + std::string(filename);
  const std::string to = "b/" + std::string(filename);
  std::string out;
  const std::function<void(std::string_view)> append = [&out](std::string_view line) {
    out += line;
    // Only a text's last line can lack a break; mark it so that the next
    // diff line does not run on.
    if (!ends_with_line_break(line)) out += "\n\\ No newline at end of file\n";
  };
  support::unified_text_diff(original, updated, true, from, to, context, "\n", append);
  return out;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
