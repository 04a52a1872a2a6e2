// The service's answers as a hostile or broken server could send them:
// every record reads a JSON document or refuses it, and what it read writes
// JSON that reads back the same; the tracker's bencoded peer list likewise.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "messages/service_info.h"
#include "messages/service_peers.h"
#include "messages/service_share.h"
#include "utils/json.h"
#include "utils/text.h"

namespace {

using brindlemo::Json;
using brindlemo::JsonDump;
using brindlemo::JsonParse;

template <class R>
void RoundTrip(const Json& doc) {
  R first;
  if (!FromJson(doc, first).ok()) return;
  Json written = first;
  const std::string text = JsonDump(written);
  auto reparsed = JsonParse(text);
  FUZZ_CHECK(reparsed.ok());
  R second;
  FUZZ_CHECK(FromJson(*reparsed, second).ok());
  Json rewritten = second;
  FUZZ_CHECK(JsonDump(rewritten) == text);
}

void PeerList(std::string_view text) {
  namespace msg = brindlemo::messages;
  auto peers = msg::PeerInfosFromBencode(text);
  if (!peers.ok()) return;
  auto again = msg::PeerInfosFromBencode(msg::PeerInfosToBencode(*peers));
  FUZZ_CHECK(again.ok() && *again == *peers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace msg = brindlemo::messages;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PeerList(text);

  auto doc = JsonParse(brindlemo::ValidUtf8(text));
  if (!doc.ok() || !doc->is_object()) return 0;
  RoundTrip<msg::ShareInfoResponse>(*doc);
  RoundTrip<msg::NewShareResponse>(*doc);
  RoundTrip<msg::SetMagnetLinkResponse>(*doc);
  RoundTrip<msg::ShareUnretrievableResponse>(*doc);
  RoundTrip<msg::CloudUploadResponse>(*doc);
  RoundTrip<msg::InfoResponse>(*doc);
  RoundTrip<msg::TrackerInfoResponse>(*doc);
  RoundTrip<msg::ForwardServerInfoResponse>(*doc);
  RoundTrip<msg::TurnInfoResponse>(*doc);
  RoundTrip<msg::TorrentInfoResponse>(*doc);
  RoundTrip<msg::PeersInfoResponse>(*doc);
  return 0;
}
