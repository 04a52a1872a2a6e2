#pragma once
// The generic answer record: a failing local API call answers with it, and
// several operations answer a plain success with it. Plain value.

#include <string>

#include "utils/json.h"

namespace brindlemo::messages {

struct SuccessResponse {
  bool Success = false;       // always written
  std::string ErrorMessage;   // left out when empty
  std::string Error;          // left out when empty; this program never sets it
  std::string Message;        // left out when empty; this program never sets it
};

inline void to_json(Json& j, const SuccessResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPutOmitEmpty(j, "error", r.Error);
  JsonPutOmitEmpty(j, "message", r.Message);
}

inline Status FromJson(const Json& j, SuccessResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  BR_TRY(JsonGet(j, "error", r.Error));
  return JsonGet(j, "message", r.Message);
}

}  // namespace brindlemo::messages
