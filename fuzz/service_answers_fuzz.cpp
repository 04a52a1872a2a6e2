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
#include "record_round_trip.h"
#include "utils/json.h"
#include "utils/text.h"

using brindlemo::JsonParse;

namespace {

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
  RecordRoundTrip<msg::ShareInfoResponse>(*doc);
  RecordRoundTrip<msg::NewShareResponse>(*doc);
  RecordRoundTrip<msg::SetMagnetLinkResponse>(*doc);
  RecordRoundTrip<msg::ShareUnretrievableResponse>(*doc);
  RecordRoundTrip<msg::CloudUploadResponse>(*doc);
  RecordRoundTrip<msg::InfoResponse>(*doc);
  RecordRoundTrip<msg::TrackerInfoResponse>(*doc);
  RecordRoundTrip<msg::ForwardServerInfoResponse>(*doc);
  RecordRoundTrip<msg::TurnInfoResponse>(*doc);
  RecordRoundTrip<msg::TorrentInfoResponse>(*doc);
  RecordRoundTrip<msg::PeersInfoResponse>(*doc);
  return 0;
}
