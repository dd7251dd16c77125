// The unified diff of the patch module: the host's diff of two texts, with a
// marker after a last line that has no line break.
#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/difflib.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

// Whether `line` ends with one of the line breaks of splitlines.
bool ends_with_line_break(std::string_view line) {
  if (line.empty()) return false;
  const std::vector<std::string> pieces = support::splitlines(line, true);
  const std::vector<std::string> bare = support::splitlines(pieces.back());
  return bare.empty() || bare.front().size() != pieces.back().size();
}

}  // namespace

std::string compute_unified_diff(std::string_view original, std::string_view updated, std::string_view filename,
                                 int context) {
  if (context < 0) throw std::invalid_argument("context must be 0 or more");
  const std::vector<std::string> a = support::splitlines(original, true);
  const std::vector<std::string> b = support::splitlines(updated, true);
  const std::string from = "a/" + std::string(filename);
  const std::string to = "b/" + std::string(filename);
  std::string out;
  for (const std::string& line : support::unified_diff(a, b, from, to, context, "\n")) {
    out += line;
    // Only a text's last line can lack a break; mark it so that the next
    // diff line does not run on.
    if (!ends_with_line_break(line)) out += "\n\\ No newline at end of file\n";
  }
  return out;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
