// The engine session's settings: listening, transports and obfuscation,
// discovery, connection limits, send buffers and which alerts to post.

#include "torrentclient/engine_settings.h"

#include <libtorrent/alert.hpp>

#include <algorithm>
#include <cstdint>

#include "utils/env_vars.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

int PieceHashersPerTorrent() {
  return static_cast<int>(utils::DefaultEnvInt("PIECE_HASHERS_PER_TORRENT", 8));
}

lt::settings_pack BuildSettings(const EngineConfig& config, const std::string& peer_id) {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::peer_fingerprint, peer_id);
  std::string listen;
  for (const auto& addr : config.options.listen_addresses) {
    if (!listen.empty()) listen += ",";
    listen += addr + ":" + std::to_string(config.listen_port);
  }
  s.set_str(lt::settings_pack::listen_interfaces, listen);
  s.set_int(lt::settings_pack::handshake_timeout, 15);
  // Obfuscated and plain handshakes are both accepted from peers; turning
  // obfuscation off only makes our own handshakes plain, so a peer that
  // requires obfuscation can still connect to us.
  s.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_enabled);
  s.set_int(lt::settings_pack::out_enc_policy,
            config.disable_encryption ? lt::settings_pack::pe_disabled : lt::settings_pack::pe_enabled);
  s.set_bool(lt::settings_pack::enable_dht, !config.disable_dht);
  // Local discovery would multicast every share's info hash, encrypted ones
  // included, to the local network.
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::ssrf_mitigation, config.options.ssrf_mitigation);
  s.set_bool(lt::settings_pack::enable_upnp, config.options.enable_upnp);
  s.set_bool(lt::settings_pack::enable_natpmp, config.options.enable_natpmp);
  s.set_bool(lt::settings_pack::enable_outgoing_tcp, config.options.outgoing_tcp);
  // With both transports allowed, outgoing connections go over TCP and uTP
  // is only the fallback (UtpFallback): libtorrent would otherwise dial every
  // peer over uTP first.
  s.set_bool(lt::settings_pack::enable_outgoing_utp, config.options.outgoing_utp && !config.options.outgoing_tcp);
  s.set_bool(lt::settings_pack::enable_incoming_tcp, true);
  s.set_bool(lt::settings_pack::enable_incoming_utp, config.options.incoming_utp);
  if (!config.options.outgoing_address.empty()) {
    s.set_str(lt::settings_pack::outgoing_interfaces, config.options.outgoing_address);
  }
  // Per-torrent connections are 200 (set when adding); the session total
  // must leave room for several shares.
  s.set_int(lt::settings_pack::connections_limit, 2000);
  s.set_int(lt::settings_pack::hashing_threads, std::max(1, PieceHashersPerTorrent()));
  // One peer per address, as the engine has it by default: two
  // connections between the same two hosts are settled once, by the
  // engine, before the handshake (the host with the lower listen port
  // keeps the connection it dialled). Relay tunnels and WebRTC bridges
  // each have a loopback address of their own, so their peers stay apart.
  // Connections to one peer id at different addresses: see PreferCheck.
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
  s.set_bool(lt::settings_pack::close_redundant_connections, false);
  // Shares are never queued or paused by the engine.
  s.set_int(lt::settings_pack::active_downloads, -1);
  s.set_int(lt::settings_pack::active_seeds, -1);
  s.set_int(lt::settings_pack::active_limit, -1);
  s.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  // How far ahead of a peer's socket the engine reads. An encrypted share
  // makes a whole piece before it can send any block of it, so with the
  // engine's small defaults (10 KiB at first, at most 500 KiB) a fast peer
  // waits for one piece after another; with a piece or more in reach the
  // storage workers make several at once. Bounded per peer by its rate.
  s.set_int(lt::settings_pack::send_buffer_low_watermark, 1024 * 1024);
  s.set_int(lt::settings_pack::send_buffer_watermark, 3 * 1024 * 1024);
  s.set_int(lt::settings_pack::send_buffer_watermark_factor, 150);
  // A peer's receive buffer stays below the size the allocator maps
  // (main.cpp): at the engine's 2 MiB, each regrowth mapped fresh pages.
  s.set_int(lt::settings_pack::max_peer_recv_buffer_size, 512 * 1024);
  lt::alert_category_t mask = lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage |
                              lt::alert_category::file_progress | lt::alert_category::performance_warning |
                              lt::alert_category::connect;  // every closed connection, with its reason
  if (config.engine_debug) {
    mask |= lt::alert_category::session_log | lt::alert_category::torrent_log | lt::alert_category::peer_log;
  }
  s.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask)));
  // Engine debug logging produces an alert per peer message.
  s.set_int(lt::settings_pack::alert_queue_size, config.engine_debug ? 200000 : 10000);
  return s;
}

}  // namespace brindlemo::torrentclient
