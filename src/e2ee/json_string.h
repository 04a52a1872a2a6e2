#pragma once
// The JSON string form that the encrypted header and the folder manifest use,
// byte for byte as other clients of the service write them:
// \" \\ \n \r \t as short escapes, other bytes below 0x20 as \u00xx with
// lower-case hex, U+2028 and U+2029 escaped, everything else raw UTF-8, and
// each byte that is not valid UTF-8 replaced by U+FFFD. With `escape_html`
// (the header) also <, > and & become \u003c, \u003e and \u0026.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace brindlemo::e2ee {

void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

}  // namespace brindlemo::e2ee
