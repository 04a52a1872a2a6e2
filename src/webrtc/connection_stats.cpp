/*
 * Builds the statistics report of one connection as a JSON object keyed by entry id. The data
 * channel and transport entries are present on each call; the candidate pair and its two
 * candidates join them once both ends are known. Entries refer to each other by id, so the
 * transport, which may have to name the selected pair, is stored last.
 */
#include <chrono>

#include "webrtc/connection.h"

namespace brindlemo::webrtc {

nlohmann::json Connection::Stats() const {
  // Milliseconds since the Unix epoch, with a fraction, taken once so that all entries of a report
  // carry the same timestamp.
  double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Covers the DTLS strings and candidate objects read below. The counters are atomics loaded one
  // by one, so under traffic the pair's totals can differ slightly from the transport's.
  std::lock_guard lock(stats_mutex_);
  auto state = state_.load();
  nlohmann::json report = nlohmann::json::object();
  // New and Connecting both come out as "connecting".
  std::string channel_state = state == PeerConnectionState::Open     ? "open"
                              : state == PeerConnectionState::Closed ? "closed"
                                                                     : "connecting";
  report["D1"] = {{"id", "D1"},
                  {"type", "data-channel"},
                  {"timestamp", now},
                  {"label", config_.label},
                  {"protocol", ""},
                  {"state", channel_state},
                  {"messagesSent", messages_sent_.load()},
                  {"bytesSent", bytes_sent_.load()},
                  {"messagesReceived", messages_received_.load()},
                  {"bytesReceived", bytes_received_.load()}};
  nlohmann::json transport = {{"id", "T01"},
                              {"type", "transport"},
                              {"timestamp", now},
                              {"bytesSent", wire_bytes_sent_.load()},
                              {"bytesReceived", wire_bytes_received_.load()},
                              {"packetsSent", packets_sent_.load()},
                              {"packetsReceived", packets_received_.load()},
                              {"dtlsState", dtls_state_}};
  if (!dtls_cipher_.empty()) transport["dtlsCipher"] = dtls_cipher_;
  if (!local_candidate_.is_null() && !remote_candidate_.is_null()) {
    // With local host a on port 5000 and remote host b on port 6000, the ids are Ia_5000 and
    // Ib_6000; substr(1) drops each I, giving the pair id CPa_5000-b_6000.
    std::string local_id = "I" + std::string(local_candidate_["address"]) + "_" +
                           std::to_string(int(local_candidate_["port"]));
    std::string remote_id = "I" + std::string(remote_candidate_["address"]) + "_" +
                            std::to_string(int(remote_candidate_["port"]));
    std::string pair_id = "CP" + local_id.substr(1) + "-" + remote_id.substr(1);
    transport["selectedCandidatePairId"] = pair_id;
    report[pair_id] = {{"id", pair_id},
                       {"type", "candidate-pair"},
                       {"timestamp", now},
                       {"transportId", "T01"},
                       {"localCandidateId", local_id},
                       {"remoteCandidateId", remote_id},
                       {"state", "succeeded"},
                       {"nominated", true},
                       {"bytesSent", wire_bytes_sent_.load()},
                       {"bytesReceived", wire_bytes_received_.load()},
                       {"packetsSent", packets_sent_.load()},
                       {"packetsReceived", packets_received_.load()}};
    // The loop works on copies, so the added fields do not reach the stored candidates.
    for (auto [id, entry] : {std::pair{local_id, local_candidate_}, std::pair{remote_id, remote_candidate_}}) {
      entry["id"] = id;
      entry["timestamp"] = now;
      entry["transportId"] = "T01";
      report[id] = entry;
    }
  }
  report["T01"] = transport;
  return report;
}

}  // namespace brindlemo::webrtc
