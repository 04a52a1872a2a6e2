#pragma once
// Strict decoding of standard base64 (RFC 4648 alphabet with "=" padding),
// for values whose form is fixed: nothing else is accepted, not even white
// space. Stateless; safe from any thread.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::utils {

// The bytes `text` encodes. An error ("illegal base64 data") when its length
// is not a multiple of four, a character is outside the alphabet, or "="
// stands anywhere but as one or two final padding characters.
Result<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace brindlemo::utils
