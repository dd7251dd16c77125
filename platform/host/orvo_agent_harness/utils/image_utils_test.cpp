/*
 * Table test of content_has_media and strip_all_media_from_content on plain text, lists with and
 * without media, and near-miss types, then a check that ScopedMediaOverride replaces both
 * functions only while it lives.
 */
#include "orvo_agent_harness/utils/image_utils.hpp"

#include <gtest/gtest.h>

namespace orvo_agent_harness::utils {
namespace {

using support::Value;

TEST(ImageUtils, FindsAndStripsMediaBlocks) {
  const Value text = {{"type", "text"}, {"text", "hi"}};
  struct Case {
    const char* behaviour;
    Value content;
    bool has_media;
    std::optional<Value> stripped;
  };
  // In the last case a capitalised type, a block keyed "kind" and a bare string are all not media.
  const Case cases[] = {
      {"text content", "plain", false, std::nullopt},
      {"list without media is the same list", Value::array({text}), false, std::nullopt},
      {"image among text", Value::array({text, {{"type", "image_url"}, {"image_url", "u"}}}), true,
       Value::array({text})},
      {"only media leaves a marker block",
       Value::array({{{"type", "image"}}, {{"type", "input_audio"}}, {{"type", "video_url"}}}), true,
       Value::array({{{"type", "text"}, {"text", "[media removed]"}}})},
      {"type must be an exact text", Value::array({{{"type", "Image"}}, {{"kind", "image"}}, "image"}), false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_has_media(c.content), c.has_media) << c.behaviour;
    EXPECT_EQ(strip_all_media_from_content(c.content), c.stripped) << c.behaviour;
  }
}

TEST(ImageUtils, OverrideLastsWhileAlive) {
  const Value content = Value::array({{{"type", "image"}}});
  {
    // These overrides answer the opposite of the real code for this image-only list.
    testing::ScopedMediaOverride never(
        [](const Value&) { return false; }, [](const Value&) { return std::optional<Value>(); });
    EXPECT_FALSE(content_has_media(content));
    EXPECT_FALSE(strip_all_media_from_content(content).has_value());
  }
  // With the override gone, the real functions find the image and strip it to the marker.
  EXPECT_TRUE(content_has_media(content));
  EXPECT_TRUE(strip_all_media_from_content(content).has_value());
}

}  // namespace
}  // namespace orvo_agent_harness::utils
