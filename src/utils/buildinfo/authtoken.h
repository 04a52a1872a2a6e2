#pragma once
// The token that guards the manager's diagnostic pages: a caller must
// present the value of the environment variable STATUS_SERVER_TOKEN, and
// while that variable is empty nobody gets in.
// Stateless; the variable is read at each call. Safe from any thread.

#include <string_view>

#include "utils/result.h"

namespace brindlemo::utils::authtoken {

// Ok when `token` equals STATUS_SERVER_TOKEN. The comparison takes a time
// that depends only on the lengths, so a caller cannot guess the token a
// byte at a time.
Status Check(std::string_view token);

// The same test against a given expected value (empty: refused).
Status CheckAgainst(std::string_view expected, std::string_view token);

// Byte-wise equality without an early exit: every byte pair is compared.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brindlemo::utils::authtoken
