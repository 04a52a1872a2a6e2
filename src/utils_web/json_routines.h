#pragma once
// The four routines that carry JSON records across HTTP: a request body
// into a record, a response into a record, a record as an answer, and the
// local API's error answer.
//
// A record R takes part when it provides, findable by argument-dependent
// lookup, `void to_json(Json&, const R&)` (writing) and
// `Status FromJson(const Json&, R&)` (reading). Json itself works too, and
// so does std::map<std::string, V> for answers keyed in ascending order.
// Stateless; safe from any thread (a ResponseWriter belongs to one request).

#include <string>
#include <string_view>
#include <type_traits>

#include "utils/json.h"
#include "utils/result.h"
#include "utils_web/http.h"

namespace brindlemo::utils_web {

namespace json_routines_detail {

// Parses a body the way every record is read: invalid UTF-8 replaced, an
// empty body is "unexpected end of JSON input", trailing data is an error.
Result<Json> ParseBody(std::string_view body);

// Debug line of a response body, secrets removed.
void LogResponseBody(const std::string& body);
// Error line of a response body that did not decode, secrets removed.
void LogUndecodable(const Error& err, const std::string& body);
// Error line and error of a status other than 200.
Error StatusNot200(const HttpResponse& resp);

Status WriteBody(ResponseWriter& w, const Json& j);

template <class T>
Status Decode(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return Ok();
  } else {
    // A null document leaves the record as it was, like an absent key.
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into a record");
    return FromJson(j, out);
  }
}

}  // namespace json_routines_detail

// Decodes a request body into `record`; unknown keys are ignored. An empty
// body gives the error "unexpected end of JSON input". The body is never
// logged.
template <class T>
Status StructFromRequest(std::string_view body, T& record) {
  auto parsed = json_routines_detail::ParseBody(body);
  if (!parsed.ok()) return parsed.error();
  return json_routines_detail::Decode(*parsed, record);
}

// Decodes a 200 answer into `record`. The body is logged at debug level with
// secrets removed. Any other status is the error
// "Status code is not 200: <code> <reason>", without decoding.
template <class T>
Status StructFromResponse(const HttpResponse& resp, T& record) {
  json_routines_detail::LogResponseBody(resp.body);
  if (resp.status_code != 200) return json_routines_detail::StatusNot200(resp);
  auto parsed = json_routines_detail::ParseBody(resp.body);
  Status decoded = parsed.ok() ? json_routines_detail::Decode(*parsed, record) : Status(parsed.error());
  if (!decoded.ok()) {
    json_routines_detail::LogUndecodable(decoded.error(), resp.body);
    return decoded;
  }
  return Ok();
}

// Answers with the record as compact JSON under "application/json" (status
// 200 unless the caller set one). An encoding error writes nothing.
template <class T>
Status WriteJsonResponse(ResponseWriter& w, const T& record) {
  Json j;
  try {
    j = record;
  } catch (const std::exception& e) {
    return Error(std::string("json: cannot encode the answer: ") + e.what());
  }
  w.SetHeader("Content-Type", "application/json");
  return json_routines_detail::WriteBody(w, j);
}

// Answers status 500 with {"success":false,"error_message":"error: <context>: <err>"}
// under "application/json", and logs the same text as a warning.
void HandleError(ResponseWriter& w, const Error& err, std::string_view context);

}  // namespace brindlemo::utils_web
