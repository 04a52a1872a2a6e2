#pragma once
// Takes secret values out of text the service client logs (request and
// response bodies, cached documents). JSON bodies lose the values of the
// named keys at any depth; text that is not JSON loses whatever follows
// `"key":` or `key=` up to its end. Pure function; safe from any thread.
//
// Stand-in until the project's shared redactor is available here.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace brindlemo::client {

// What a left-out value is replaced with.
inline constexpr const char* kRedacted = "[REDACTED]";

// The keys whose values never reach a log line.
inline constexpr std::array<std::string_view, 5> kServiceSecretKeys = {
    "key_fragment", "uploader_token", "cloud_upload_token", "token", "credential"};

std::string RedactSecrets(std::string_view text,
                          std::span<const std::string_view> keys = kServiceSecretKeys);

}  // namespace brindlemo::client
