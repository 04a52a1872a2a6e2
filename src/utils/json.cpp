#include "utils/json.h"

namespace brindlemo {

std::string JsonDump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> JsonParse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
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
