/*
 * Holds the parts of the JSON routines that don't depend on the record type, so the templates in
 * the header stay thin. Parsing, logging and writing failures come back as Error or Status values,
 * and response bodies pass through RedactBody before they reach the log.
 */
#include "utils_web/json_routines.h"

#include "messages/success_response.h"
#include "utils/log.h"
#include "utils/redact.h"
#include "utils/text.h"

namespace brindlemo::utils_web {

namespace json_routines_detail {

Result<Json> ParseBody(std::string_view body) { return JsonParse(ValidUtf8(body)); }

void LogResponseBody(const std::string& body) {
  // The level is tested first so that redaction costs nothing when debug logging is off.
  auto log = utils::Log();
  if (!log.Enabled(utils::Level::Debug)) return;
  log.Debug(utils::RedactBody(body));
}

void LogUndecodable(const Error& err, const std::string& body) {
  utils::Log().Errorf("Could not unmarchal body: {} {}", err.Text(), utils::RedactBody(body));
}

Error StatusNot200(const HttpResponse& resp) {
  // The status text that came with the response wins; the table fills in only when it is empty.
  std::string status = resp.status.empty() ? StatusText(resp.status_code) : resp.status;
  utils::Log().Errorf("Status code is not 200: {}", status);
  return Error("Status code is not 200: " + status);
}

Status WriteBody(ResponseWriter& w, const Json& j) {
  if (!w.Write(JsonDump(j))) return Error("writing the answer: connection closed");
  return Ok();
}

}  // namespace json_routines_detail

void HandleError(ResponseWriter& w, const Error& err, std::string_view context) {
  std::string text = "error: " + std::string(context) + ": " + err.Text();
  // Header and status go before WriteBody, because WriteHeader must precede the first Write.
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(500);
  utils::Log().Warn(text);
  messages::SuccessResponse resp;
  resp.Success = false;
  resp.ErrorMessage = text;
  Json j = resp;
  Status written = json_routines_detail::WriteBody(w, j);
  if (!written.ok()) utils::Log().Warnf("error writing json response: {}", written.error().Text());
}

}  // namespace brindlemo::utils_web
