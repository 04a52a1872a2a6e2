/*
 * Replaces the values of named keys in a text with a fixed marker. RedactSecrets first takes the
 * text as JSON and walks the parsed tree with RedactJson; when parsing throws, it runs RedactText
 * over a copy of the raw text, one pass per key, each pass working on the result of the one
 * before. No state is kept between calls.
 */
#include "client/server_redact.h"

#include <algorithm>

#include "utils/json.h"

namespace brindlemo::client {
namespace {

bool IsSecret(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void RedactJson(Json& j, std::span<const std::string_view> keys, int depth) {
  if (depth > 64) return;
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      // A matching key loses its whole value, object or array included, so nothing below it is
      // walked. A null stays null.
      if (IsSecret(k, keys) && !v.is_null()) {
        v = kRedacted;
      } else {
        RedactJson(v, keys, depth + 1);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) RedactJson(v, keys, depth + 1);
  }
}

// For text that is not JSON: blanks the value after `"key"` + `:` (a quoted
// string or a bare word) and after `key=` (up to "&" or white space).
std::string RedactText(std::string text, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  for (size_t pos = text.find(quoted); pos != std::string::npos; pos = text.find(quoted, pos + 1)) {
    size_t i = pos + quoted.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i, end = i;
    if (i < text.size() && text[i] == '"') {
      end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // An unterminated string or a backslash at the very end can carry end past the text; the
      // clamp brings it back.
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != '\n') ++end;
    }
    std::string repl = std::string("\"") + kRedacted + "\"";
    text.replace(start, end - start, repl);
    pos = start;
  }
  std::string assign = std::string(key) + "=";
  for (size_t pos = text.find(assign); pos != std::string::npos; pos = text.find(assign, pos + 1)) {
    // With the key token, the match inside uploader_token= follows an underscore and is skipped;
    // the longer name gets its own pass when it is among the keys.
    if (pos > 0 && (std::isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 1] == '_')) continue;
    size_t start = pos + assign.size(), end = start;
    while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '\n' && text[end] != '"') ++end;
    text.replace(start, end - start, kRedacted);
    pos = start;
  }
  return text;
}

}  // namespace

std::string RedactSecrets(std::string_view text, std::span<const std::string_view> keys) {
  try {
    Json j = Json::parse(text.begin(), text.end());
    RedactJson(j, keys, 0);
    return JsonDump(j);
  } catch (const nlohmann::json::exception&) {
  }
  std::string out(text);
  for (auto key : keys) out = RedactText(std::move(out), key);
  return out;
}

}  // namespace brindlemo::client
