// Stand-in for the host's media helpers (module
// orvo_agent_harness.utils.image_utils): finding and removing image, video
// and audio blocks in a message's list of content blocks.
//
// A media block is an object whose "type" is one of "image", "image_url",
// "input_image", "video", "video_url", "audio", "input_audio".
#pragma once

#include <functional>
#include <optional>

#include "support/value.hpp"

namespace orvo_agent_harness::utils {

// Whether `content` is a list holding at least one media block. False for a
// text or any other non-list value. Never throws.
bool content_has_media(const support::Value& content);

// `content` without its media blocks, or nullopt when there is nothing to
// remove: nullopt means "the very same list", so the caller keeps its list
// and knows that nothing changed. Blocks keep their order; when every block
// was media, the result holds one text block
// {"type": "text", "text": "[media removed]"}. A non-list gives nullopt.
std::optional<support::Value> strip_all_media_from_content(const support::Value& content);

namespace testing {

// Test seam: while alive, content_has_media and strip_all_media_from_content
// call the given functions instead (an empty function keeps the real one).
// For tests on one thread; overrides do not nest.
class ScopedMediaOverride {
 public:
  using HasMedia = std::function<bool(const support::Value&)>;
  using Strip = std::function<std::optional<support::Value>(const support::Value&)>;
  ScopedMediaOverride(HasMedia has_media, Strip strip);
  ~ScopedMediaOverride();
  ScopedMediaOverride(const ScopedMediaOverride&) = delete;
  ScopedMediaOverride& operator=(const ScopedMediaOverride&) = delete;
};

}  // namespace testing
}  // namespace orvo_agent_harness::utils
