/*
 * Compares a caller's token with the one configured in the environment. Check looks up the
 * variable and leaves the decision to CheckAgainst.
 */
#include "utils/buildinfo/authtoken.h"

#include <cstdlib>

namespace brindlemo::utils::authtoken {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit
  // comparison.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A differing bit, once set in diff, stays set to the end.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Status CheckAgainst(std::string_view expected, std::string_view token) {
  // Has to come before the comparison: two empty strings are equal, so an empty token would pass.
  if (expected.empty()) {
    return Error(
        "STATUS_SERVER_TOKEN is not set on this service, so its diagnostic endpoints are disabled; "
        "set it in the service environment and restart");
  }
  if (!ConstantTimeEqual(expected, token)) {
    return Error("invalid or missing token; pass the STATUS_SERVER_TOKEN value as the ?token= query parameter");
  }
  return Ok();
}

Status Check(std::string_view token) {
  const char* value = std::getenv("STATUS_SERVER_TOKEN");
  // getenv gives null for an unset variable, and a string_view cannot be built from null; unset
  // and empty end in the same refusal.
  return CheckAgainst(value ? std::string_view(value) : std::string_view(), token);
}

}  // namespace brindlemo::utils::authtoken
