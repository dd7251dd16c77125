// Media detection and removal in content block lists.
#include "orvo_agent_harness/utils/image_utils.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace orvo_agent_harness::utils {
namespace {

// Compared by exact, case-sensitive equality with a block's "type".
constexpr std::array<std::string_view, 7> MEDIA_BLOCK_TYPES = {
    "image", "image_url", "input_image", "video", "video_url", "audio", "input_audio"};
constexpr std::string_view MEDIA_REMOVED_TEXT = "[media removed]";

// The functions installed by ScopedMediaOverride; an empty one lets the real code run.
struct Overrides {
  testing::ScopedMediaOverride::HasMedia has_media;
  testing::ScopedMediaOverride::Strip strip;
};

// A function-local static shared by both functions and the override, created on first use.
Overrides& overrides() {
  static Overrides installed;
  return installed;
}

// Only an object with a string "type" from the list counts; strings, other values and missing or
// non-string types are not media.
bool is_media_block(const support::Value& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view media : MEDIA_BLOCK_TYPES) {
    if (text == media) return true;
  }
  return false;
}

}  // namespace

bool content_has_media(const support::Value& content) {
  // An installed override gives the whole answer; the real check is skipped.
  if (overrides().has_media) return overrides().has_media(content);
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (is_media_block(block)) return true;
  }
  return false;
}

std::optional<support::Value> strip_all_media_from_content(const support::Value& content) {
  if (overrides().strip) return overrides().strip(content);
  if (!content.is_array()) return std::nullopt;
  support::Value kept = support::Value::array();
  for (const auto& block : content) {
    if (!is_media_block(block)) kept.push_back(block);
  }
  // Equal sizes mean no block was removed, reported as nullopt rather than as a copy.
  if (kept.size() == content.size()) return std::nullopt;
  // An all-media list would become empty; the marker block keeps one block in it.
  if (kept.empty()) {
    kept.push_back(support::Value{{"type", "text"}, {"text", std::string(MEDIA_REMOVED_TEXT)}});
  }
  return kept;
}

namespace testing {

ScopedMediaOverride::ScopedMediaOverride(HasMedia has_media, Strip strip) {
  overrides().has_media = std::move(has_media);
  overrides().strip = std::move(strip);
}

// Clears both functions at once, whatever was installed before, which is why overrides do not
// nest.
ScopedMediaOverride::~ScopedMediaOverride() {
  overrides() = Overrides{};
}

}  // namespace testing
}  // namespace orvo_agent_harness::utils
