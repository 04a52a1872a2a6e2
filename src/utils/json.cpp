#include "utils/json.h"

#include <fmt/format.h>

namespace brindlemo {

std::string JsonDump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Status CheckJsonDepth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return Error(fmt::format("json: nesting deeper than {} levels", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

Result<Json> JsonParse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  BR_TRY(CheckJsonDepth(text));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the last token it read, which may be part of a
    // secret value (a token or credential); error texts end up in logs.
    std::string text = e.what();
    if (size_t cut = text.find("; last read: "); cut != std::string::npos) text.erase(cut);
    return Error(text);
  }
}

}  // namespace brindlemo
