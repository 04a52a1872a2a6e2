/*
 * Splits tracker lists into WebSocket entries and the rest, and joins them again for output. Both
 * strip overloads edit their arguments in place and return what they took out, tier included.
 * Those lists can then be merged without repeats, grouped into announce tiers or appended to a
 * magnet link. No state is kept between calls.
 */
#include "webtorrent/lt_trackers.h"

#include <algorithm>
#include <cctype>

namespace brindlemo::webtorrent {

namespace {

// Encodes byte by byte, so a URL's own '&', '=' and '?' cannot be read as the magnet's: '/' (0x2F)
// becomes "%2F". The unsigned type keeps isalnum defined and the kHex index in range for bytes
// above 0x7F.
std::string PercentEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::vector<TierUrl> StripWebSocketTrackers(lt::torrent_info& ti) {
  std::vector<TierUrl> ws;
  std::vector<lt::announce_entry> keep;
  for (const auto& ae : ti.trackers()) {
    if (IsWebSocketTracker(ae.url)) {
      ws.push_back({ae.tier, ae.url});
    } else {
      keep.push_back(ae);
    }
  }
  if (ws.empty()) return ws;
  ti.clear_trackers();
  // `keep` holds copies, so it survives the clearing; only URL and tier are carried over.
  for (const auto& ae : keep) ti.add_tracker(ae.url, ae.tier);
  return ws;
}

std::vector<TierUrl> StripWebSocketTrackers(std::vector<std::string>& urls, std::vector<int>& tiers) {
  std::vector<TierUrl> ws;
  std::vector<std::string> keep_urls;
  std::vector<int> keep_tiers;
  for (size_t i = 0; i < urls.size(); ++i) {
    int tier = i < tiers.size() ? tiers[i] : 0;
    if (IsWebSocketTracker(urls[i])) {
      ws.push_back({tier, urls[i]});
    } else {
      keep_urls.push_back(urls[i]);
      keep_tiers.push_back(tier);
    }
  }
  // On this early return both vectors stay as passed, a short `tiers` included; otherwise they
  // come back equally long.
  if (ws.empty()) return ws;
  urls = std::move(keep_urls);
  tiers = std::move(keep_tiers);
  return ws;
}

void MergeTrackers(std::vector<TierUrl>& into, const std::vector<TierUrl>& extra) {
  for (const auto& t : extra) {
    // Only the URL is compared, so the tier already in `into` wins over that of a later duplicate.
    if (std::none_of(into.begin(), into.end(), [&](const TierUrl& x) { return x.url == t.url; })) into.push_back(t);
  }
}

std::vector<std::vector<std::string>> AnnounceTiers(std::vector<TierUrl> all) {
  // Stable, so trackers of one tier keep the order they came in.
  std::stable_sort(all.begin(), all.end(), [](const TierUrl& a, const TierUrl& b) { return a.tier < b.tier; });
  std::vector<std::vector<std::string>> out;
  int current = -1;
  for (const auto& t : all) {
    // A change of number opens a group, so gaps vanish: tiers 0, 2, 2 give two groups, of one and
    // two URLs.
    if (out.empty() || t.tier != current) {
      out.emplace_back();
      current = t.tier;
    }
    out.back().push_back(t.url);
  }
  return out;
}

std::string AddMagnetTrackers(std::string magnet, const std::vector<TierUrl>& trackers) {
  for (const auto& t : trackers) {
    std::string param = "tr=" + PercentEncode(t.url);
    if (magnet.find("&" + param) != std::string::npos || magnet.find("?" + param) != std::string::npos) continue;
    // The link grows inside the loop, so the search above also finds URLs added by earlier rounds.
    magnet += (magnet.find('?') == std::string::npos ? "?" : "&") + param;
  }
  return magnet;
}

}  // namespace brindlemo::webtorrent
