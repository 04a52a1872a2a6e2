#pragma once
// The one secret redactor: everything that may carry a key fragment, an
// uploader, cloud upload or bearer token, or a TURN credential goes through
// here before it reaches a log line. Stateless; safe from any thread.
//
// Secret keys: key_fragment, uploader_token, cloud_upload_token, token,
// credential, and any key whose name ends in "token" (letter case, "-" and
// "_" ignored), at any depth of a JSON document.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace brindlemo::utils {

// What a removed value is replaced with.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether values under this key (JSON key, query parameter or header name)
// are secret.
bool IsSecretKey(std::string_view key);

// A body made safe to log. JSON is parsed and every secret key's value is
// replaced at any depth (empty values stay, they reveal nothing); string
// values are also cleaned like free text. Anything else is cleaned by
// pattern (see RedactText).
std::string RedactBody(std::string_view body);

// The same walk over a parsed document, in place.
void RedactJson(nlohmann::ordered_json& j);

// Free text made safe to log: values after a secret key followed by ":" or
// "=" ("key":"v", key=v in a query, Header: v), the credential after
// "Bearer ", and the part after "#" of every link are replaced.
std::string RedactText(std::string_view text);

// A link without its part after "#" (the key fragment of a share link).
std::string RedactLink(std::string_view link);

// A header's value safe to log: Authorization keeps only its scheme, and
// headers whose name is a secret key (upload tokens) lose their value.
std::string RedactHeaderValue(std::string_view name, std::string_view value);

}  // namespace brindlemo::utils
