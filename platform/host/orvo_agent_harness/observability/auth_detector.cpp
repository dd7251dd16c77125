// The host's authentication-failure detector: status codes and fixed phrases.
#include "orvo_agent_harness/observability/auth_detector.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "support/text.hpp"

namespace orvo_agent_harness::observability {
namespace {

// Lower-case, because they are matched as substrings of the lower-cased error text; any text
// containing "authentication", even "authentication service timeout", matches.
constexpr std::array<std::string_view, 4> AUTH_PHRASES = {"invalid api key", "incorrect api key", "authentication",
                                                          "unauthorized"};

// Process-wide; an empty std::function in either member means the built-in logic answers.
struct Seams {
  AuthDetector detector;
  AuthHint hint;
};

Seams& seams() {
  static Seams instance;
  return instance;
}

// The error's own status wins when it is set and non-zero; 0 counts as unset, so status 0 with a
// response status of 502 gives 502. A response without a status, and any error that is not an
// APIStatusError, give nullopt.
std::optional<int> status_of(const std::exception& error) {
  const auto* api_error = dynamic_cast<const APIStatusError*>(&error);
  if (api_error == nullptr) return std::nullopt;
  if (api_error->status_code && *api_error->status_code != 0) return api_error->status_code;
  if (api_error->response) return api_error->response->status_code;
  return std::nullopt;
}

}  // namespace

APIStatusError::APIStatusError(const std::string& message, std::optional<int> status,
                               std::shared_ptr<APIResponse> answer)
    : support::HostError(message), status_code(status), response(std::move(answer)) {}

std::string APIStatusError::type_name() const { return "APIStatusError"; }

// Status is checked before phrases, and phrases apply to every error type, so a 500 whose message
// contains "unauthorized" still counts as an authentication failure.
bool detect_auth_failure(const std::exception& error) {
  if (seams().detector) return seams().detector(error);
  const std::optional<int> status = status_of(error);
  if (status && (*status == 401 || *status == 403)) return true;
  const std::string text = support::py_lower(error.what());
  for (std::string_view phrase : AUTH_PHRASES) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Only 403 gets the permissions hint; 401 and every other error, including ones that are not
// authentication failures, get the generic key hint, so the text is never empty.
std::string get_auth_error_hint(const std::exception& error) {
  if (seams().hint) return seams().hint(error);
  const std::optional<int> status = status_of(error);
  if (status && *status == 403) return "The credentials lack access to this model; check the key's permissions";
  return "Check the API key configured for this model provider";
}

// std::exchange hands back the previous detector so a caller can restore it.
AuthDetector set_auth_detector_for_testing(AuthDetector detector) {
  return std::exchange(seams().detector, std::move(detector));
}

AuthHint set_auth_error_hint_for_testing(AuthHint hint) { return std::exchange(seams().hint, std::move(hint)); }

}  // namespace orvo_agent_harness::observability
