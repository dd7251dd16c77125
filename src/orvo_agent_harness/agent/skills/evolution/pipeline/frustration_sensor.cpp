// Frustration detection: the pattern tables and the scan.
#include "orvo_agent_harness/agent/skills/evolution/pipeline/frustration_sensor.hpp"

#include <array>
#include <utility>

#include "support/regex.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

// How many trailing messages are scanned.
constexpr std::size_t FRUSTRATION_SCAN_WINDOW = 4;

// The stored user message is cut to this many characters.
constexpr std::size_t MAX_USER_MESSAGE_CHARS = 500;

constexpr std::array<std::string_view, 5> CATEGORY_TEXTS = {"verbosity", "style", "format", "workflow", "general"};

using support::Regex;

// The flags of an English pattern (see `compile`) and of a Chinese one.
constexpr int EN = Regex::IGNORECASE;
constexpr int ZH = Regex::NONE;  // case-sensitive, "markdown" and "emoji" included

// Compiles one table pattern with its flags. Case-insensitive matching here
// treats the letter i like the host's engine does, where the simple case
// mappings make "İ" (U+0130) and "ı" (U+0131) case variants of i; the regex
// engine folds case without them, so each i or I of an English pattern
// (none stands in a character class) becomes the class of all four. An
// escaped letter is left alone.
Regex compile(std::string_view pattern, int flags) {
  if ((flags & Regex::IGNORECASE) == 0) return Regex(pattern, flags);
  std::string widened;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      widened += c;
      widened += pattern[++i];
    } else if (c == 'i' || c == 'I') {
      widened += "[i\u0130\u0131]";
    } else {
      widened += c;
    }
  }
  return Regex(widened, flags);
}

using Table = std::vector<Regex>;

const Table VERBOSITY_PATTERNS = {
    compile(R"(\bjust give me (?:the )?(?:answer|code|result)\b)", EN),
    compile(R"(\bstop explain(?:ing)?\b)", EN),
    compile(R"(\btoo (?:verbose|wordy|long|much (?:text|explanation))\b)", EN),
    compile(R"(\bdon'?t (?:need|want) (?:the )?explain)", EN),
    compile(R"(\bskip (?:the )?(?:explanation|preamble|intro)\b)", EN),
    compile(R"(\bget to the point\b)", EN),
    compile(R"(\bwhy are you explain)", EN),
    compile(R"(太啰嗦)", ZH),
    compile(R"(太冗[长余])", ZH),
    compile(R"((?:别|不要|不用|少)(?:说|写)?(?:那么多|这么多)(?:废话|解释)?)", ZH),
    compile(R"(直接给(?:我)?(?:答案|代码|结果))", ZH),
    compile(R"(简[洁短](?:一?点|些))", ZH),
    compile(R"(废话太多)", ZH),
    compile(R"(多余的(?:解释|说明))", ZH),
};

const Table STYLE_PATTERNS = {
    compile(R"(\bstop doing (?:that|this|it)\b)", EN),
    compile(R"(\byou always do (?:this|that)\b)", EN),
    compile(R"(\bI hate (?:when|that|it when) you\b)", EN),
    compile(R"(\bdon'?t (?:do|add|write|put) (?:that|this|it))", EN),
    compile(R"(\bplease stop\b)", EN),
    compile(R"(\bI(?:'ve| have) told you (?:before|already|many times)\b)", EN),
    compile(R"(\bhow many times\b)", EN),
    compile(R"((?:别|不要|禁止|停止)(?:再|总是|一直)?(?:这样|那样)(?:做|写|搞))", ZH),
    compile(R"(以后(?:都)?(?:别|不要|不用))", ZH),
    compile(R"(说了(?:多少|很多|好几)次)", ZH),
    compile(R"(你总是)", ZH),
    compile(R"(烦死了)", ZH),
    compile(R"(每次都(?:这样|那样))", ZH),
};

const Table FORMAT_PATTERNS = {
    compile(R"(\bdon'?t (?:use|format|output|return) .*(?:markdown|table|bullet|list|heading)\b)", EN),
    compile(R"(\bno (?:markdown|tables?|headers?|bullets?)\b)", EN),
    compile(R"(\bplain ?text (?:only|please)\b)", EN),
    compile(R"(\bdon'?t format (?:like|it like) (?:this|that)\b)", EN),
    compile(R"(\bstop (?:using|adding) (?:emojis?|emoji)\b)", EN),
    compile(R"(不要(?:用|返回|给我).*(?:表格|markdown|列表|标题))", ZH),
    compile(R"((?:别|不要|不用).*(?:格式化|排版))", ZH),
    compile(R"(纯文本(?:就[行好]|即可))", ZH),
    compile(R"(不要加(?:emoji|表情))", ZH),
};

const Table WORKFLOW_PATTERNS = {
    compile(R"(\bdon'?t (?:ask|check|confirm) (?:me )?(?:every|each|before)\b)", EN),
    compile(R"(\bjust do it\b)", EN),
    compile(R"(\bstop asking\b)", EN),
    compile(R"(\bdon'?t wait for (?:my |me to )?confirm\b)", EN),
    compile(R"((?:别|不要|不用)(?:总是|每次都)?(?:问我|确认|询问))", ZH),
    compile(R"(直接做(?:就[行好]|吧))", ZH),
    compile(R"(不用等我确认)", ZH),
};

const Table GENERAL_PATTERNS = {
    compile(R"(\bremember (?:this|that)\b.*\bdon'?t\b)", EN),
    compile(R"(\bnever (?:do|add|write) (?:that|this|it) again\b)", EN),
    compile(R"(\bfrom now on\b)", EN),
    compile(R"(以后(?:注意|记住))", ZH),
};

// The scan order: categories by priority, each with its table.
const std::array<std::pair<FrustrationCategory, const Table*>, 5> CATEGORY_PATTERN_MAP = {{
    {FrustrationCategory::VERBOSITY, &VERBOSITY_PATTERNS},
    {FrustrationCategory::STYLE, &STYLE_PATTERNS},
    {FrustrationCategory::FORMAT, &FORMAT_PATTERNS},
    {FrustrationCategory::WORKFLOW, &WORKFLOW_PATTERNS},
    {FrustrationCategory::GENERAL, &GENERAL_PATTERNS},
}};

std::string entry(const FrustrationMessage& message, const std::string& key) {
  auto found = message.find(key);
  return found == message.end() ? std::string() : found->second;
}

}  // namespace

std::string_view to_string(FrustrationCategory category) {
  return CATEGORY_TEXTS[static_cast<std::size_t>(category)];
}

bool operator==(FrustrationCategory category, std::string_view text) { return to_string(category) == text; }

std::optional<FrustrationSignal> detect_frustration(const std::vector<FrustrationMessage>& messages) {
  const std::size_t first = messages.size() > FRUSTRATION_SCAN_WINDOW ? messages.size() - FRUSTRATION_SCAN_WINDOW : 0;
  for (std::size_t i = first; i < messages.size(); ++i) {
    const FrustrationMessage& message = messages[i];
    auto role = message.find("role");
    if (role == message.end() || role->second != "user") continue;
    const std::string content = support::py_strip(entry(message, "content"));
    if (content.empty()) continue;
    for (const auto& [category, table] : CATEGORY_PATTERN_MAP) {
      for (const Regex& pattern : *table) {
        if (auto match = pattern.search(content)) {
          return FrustrationSignal{category, match->group(0), support::cp_prefix(content, MAX_USER_MESSAGE_CHARS)};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline

std::size_t std::hash<orvo_agent_harness::agent::skills::evolution::pipeline::FrustrationSignal>::operator()(
    const orvo_agent_harness::agent::skills::evolution::pipeline::FrustrationSignal& signal) const noexcept {
  std::size_t seed = std::hash<int>()(static_cast<int>(signal.category));
  for (const std::string* text : {&signal.matched_text, &signal.user_message}) {
    seed ^= std::hash<std::string>()(*text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
