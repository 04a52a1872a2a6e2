#include "utils/json.h"

#include <fmt/format.h>

#include "utils/json_nesting.h"

namespace brindlemo {

std::string JsonDump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::size_t JsonNesting::Feed(char c) {
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
  } else if (c == '"') {
    inString_ = true;
  } else if (c == '[' || c == '{') {
    ++depth_;
  } else if ((c == ']' || c == '}') && depth_ > 0) {
    --depth_;
  }
  return depth_;
}

Status CheckJsonDepth(std::string_view text, std::size_t max_depth) {
  JsonNesting nesting;
  for (const char c : text) {
    if (nesting.Feed(c) > max_depth) return Error(fmt::format("json: nesting deeper than {} levels", max_depth));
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
