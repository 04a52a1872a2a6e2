#pragma once
// Switches and numbers read from environment variables, with a default for
// an unset variable and a warning (through the package logger) for a value
// that does not parse. Safe from any thread that does not change the
// environment at the same time.

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::utils {

// A set variable (even set to the empty text) is parsed as a decimal
// integer; on failure the warning "Could not parse %s as int for variable
// %s: %v" is logged and `def` returned. Unset gives `def` silently.
std::int64_t DefaultEnvInt(std::string_view name, std::int64_t def);

// The same for the forms 1 t T TRUE true True 0 f F FALSE false False; on
// failure the warning is "Could not parse %s as bool: %v".
bool DefaultEnvBool(std::string_view name, bool def);

// Decimal integer with optional sign, no spaces or underscores. Errors read
// `strconv.ParseInt: parsing "<text>": invalid syntax` or "... value out of
// range".
Result<std::int64_t> ParseInt64(std::string_view text);
// Errors read `strconv.ParseBool: parsing "<text>": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

}  // namespace brindlemo::utils
