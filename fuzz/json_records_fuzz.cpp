// JSON text from outside (request bodies of the local API, answers logged
// through the redactor): parsing is bounded, the redactor never crashes and
// keeps valid JSON valid, and every local API record reads what it wrote.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "messages/local_api.h"
#include "messages/local_api_routes.h"
#include "messages/success_response.h"
#include "record_round_trip.h"
#include "utils/json.h"
#include "utils/redact.h"
#include "utils/text.h"

using brindlemo::JsonParse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace msg = brindlemo::messages;
  namespace utils = brindlemo::utils;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string redacted = utils::RedactBody(text);
  (void)utils::RedactText(text);
  (void)utils::RedactLink(text);
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) (void)utils::RedactHeaderValue(text.substr(0, colon), text.substr(colon + 1));

  auto doc = JsonParse(brindlemo::ValidUtf8(text));
  if (!doc.ok()) return 0;
  FUZZ_CHECK(JsonParse(redacted).ok());
  if (!doc->is_object()) return 0;
  RecordRoundTrip<msg::PingResponse>(*doc);
  RecordRoundTrip<msg::FileRequest>(*doc);
  RecordRoundTrip<msg::CreateTransferResponse>(*doc);
  RecordRoundTrip<msg::PrepareProgress>(*doc);
  RecordRoundTrip<msg::PrepareProgressResponse>(*doc);
  RecordRoundTrip<msg::ShareUrlRequest>(*doc);
  RecordRoundTrip<msg::SetTrackerParamsRequest>(*doc);
  RecordRoundTrip<msg::SuccessResponse>(*doc);
  return 0;
}
