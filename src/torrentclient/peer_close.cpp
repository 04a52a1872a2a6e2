/*
 * Turns the error, operation and close reason libtorrent gives for an ended peer connection into
 * text for the log and a verdict on which side ended it. DescribePeerClose judges the side from
 * the error alone, then uses that verdict to tell a failed dial; the close reason only adds words,
 * through CloseReasonName. Nothing here keeps state, so the calls need no order.
 */
#include "torrentclient/peer_close.h"

#include <boost/asio/error.hpp>

#include "torrentclient/duplicate_connection.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

std::string CloseReasonName(lt::close_reason_t reason) {
  using R = lt::close_reason_t;
  switch (reason) {
    case R::none: return "none";
    case R::duplicate_peer_id: return "duplicate_peer_id";
    case R::torrent_removed: return "torrent_removed";
    case R::no_memory: return "no_memory";
    case R::port_blocked: return "port_blocked";
    case R::blocked: return "blocked";
    case R::upload_to_upload: return "upload_to_upload";
    case R::not_interested_upload_only: return "not_interested_upload_only";
    case R::timeout: return "timeout";
    case R::timed_out_interest: return "timed_out_interest";
    case R::timed_out_activity: return "timed_out_activity";
    case R::timed_out_handshake: return "timed_out_handshake";
    case R::timed_out_request: return "timed_out_request";
    case R::protocol_blocked: return "protocol_blocked";
    case R::peer_churn: return "peer_churn";
    case R::too_many_connections: return "too_many_connections";
    case R::too_many_files: return "too_many_files";
    case R::encryption_error: return "encryption_error";
    case R::invalid_info_hash: return "invalid_info_hash";
    case R::self_connection: return "self_connection";
    case R::invalid_metadata: return "invalid_metadata";
    case R::metadata_too_big: return "metadata_too_big";
    // A value without a case keeps its number in the text, so two such reasons can still be told
    // apart.
    default: return "code " + std::to_string(static_cast<int>(reason));
  }
}

std::string NetworkName(lt::socket_type_t type) {
  // Encrypted uTP counts as "utp" too; every other socket type falls to "tcp".
  return type == lt::socket_type_t::utp || type == lt::socket_type_t::utp_ssl ? "utp" : "tcp";
}

PeerClose DescribePeerClose(const lt::error_code& ec, lt::operation_t op, lt::close_reason_t reason) {
  PeerClose out;
  // libtorrent's own error codes and this program's connection rules are
  // decisions of this engine; system and socket errors come from the other
  // side or the network, except a socket operation this side aborted.
  const bool engine_error =
      ec.category() == lt::libtorrent_category() || ec.category() == DuplicateConnectionCategory();
  // An aborted operation is not in either category above, so it needs its own comparison.
  out.by_us = engine_error || ec == boost::asio::error::operation_aborted;
  // Needs by_us set first: a refused connect gives true, while a connect this side aborted gives
  // false.
  out.dial_failed = op == lt::operation_t::connect && !out.by_us;
  out.reason = ec ? ec.message() : std::string("no error");
  if (reason != lt::close_reason_t::none) out.reason += " (close reason " + CloseReasonName(reason) + ")";
  return out;
}

}  // namespace brindlemo::torrentclient
