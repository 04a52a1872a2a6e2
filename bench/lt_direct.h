#pragma once
// libtorrent used directly, the yardstick of the transfer benchmarks: its
// default settings, local only and dialling over TCP. Header-only, so that
// lt_direct_peer links libtorrent alone.

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace brindlemo::bench {

// libtorrent's defaults, listening on `listen_ip` only, with DHT, LSD, UPnP,
// NAT-PMP and outgoing uTP off. Both sides of every run speak TCP: with
// outgoing uTP allowed libtorrent dials uTP even when asked for TCP.
inline libtorrent::settings_pack DirectSettings(const std::string& listen_ip) {
  namespace lt = libtorrent;
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, listen_ip + ":0");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // The alerts the benchmarks wait for.
  s.set_int(lt::settings_pack::alert_mask,
            lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
  return s;
}

// The first alert of type A within `limit`, or null.
template <class A>
A* WaitForAlert(libtorrent::session& s, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    s.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<libtorrent::alert*> alerts;
    s.pop_alerts(&alerts);
    for (auto* a : alerts) {
      if (auto* x = libtorrent::alert_cast<A>(a)) return x;
    }
  }
  return nullptr;
}

}  // namespace brindlemo::bench
