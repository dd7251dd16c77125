// Stand-in for the host's authentication-failure detector (module
// orvo_agent_harness.observability.auth_detector), and the error that the
// host's model clients raise for an HTTP answer that is not a success.
//
// The detector decides whether an error of a model call means rejected
// credentials, and gives the operator a hint. Tests may install their own
// detector and hint through the seams at the end.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/errors.hpp"

namespace orvo_agent_harness::observability {

// The HTTP answer a provider error came with.
struct APIResponse {
  // The HTTP status; nullopt when unknown.
  std::optional<int> status_code;
};

// A model provider's error for a failed HTTP call. what() is the provider's
// message. `status_code` may be absent (nullopt) or 0 when the client did not
// fill it in; `response`, when present, carries the answer's own status.
// The host prints its type as "APIStatusError".
class APIStatusError : public support::HostError {
 public:
  explicit APIStatusError(const std::string& message, std::optional<int> status = std::nullopt,
                          std::shared_ptr<APIResponse> answer = nullptr);
  std::string type_name() const override;

  std::optional<int> status_code;
  std::shared_ptr<APIResponse> response;
};

// Whether `error` is an authentication failure: an APIStatusError whose
// status (its own, else its response's) is 401 or 403, or an error whose
// lower-cased text contains "invalid api key", "incorrect api key",
// "authentication" or "unauthorized". With a detector installed through
// set_auth_detector_for_testing, that one answers (its errors propagate).
bool detect_auth_failure(const std::exception& error);

// A one-line hint for the operator about `error` (never empty). With a hint
// installed through set_auth_error_hint_for_testing, that one answers.
std::string get_auth_error_hint(const std::exception& error);

using AuthDetector = std::function<bool(const std::exception&)>;
using AuthHint = std::function<std::string(const std::exception&)>;

// Test seams: install a detector / hint (an empty function restores the
// built-in one) and give back the previous one. Call them while no other
// thread uses the detector.
AuthDetector set_auth_detector_for_testing(AuthDetector detector);
AuthHint set_auth_error_hint_for_testing(AuthHint hint);

}  // namespace orvo_agent_harness::observability
