/*
 * Settles which of two connections to one peer survives, and supplies the error codes for closing
 * the other. A trait decides when the two connections differ in it; otherwise the next one is
 * tried.
 */
#include "torrentclient/duplicate_connection.h"

#include <algorithm>

namespace brindlemo::torrentclient {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "brindlemo.duplicate_connection"; }
  std::string message(int ev) const override {
    return ev == kStale ? "replaced by a newer connection through its tunnel" : "existing connection preferred";
  }
  // Values start at 1 because an error_code of 0 means success.
  static constexpr int kPreferred = 1;
  static constexpr int kStale = 2;
};

// Whether `a` sorts before `b`, as unsigned bytes.
bool BytesBefore(std::string_view a, std::string_view b) {
  // Plain char may be signed, which would sort 0x80 before 0x7f and could let two builds pick
  // different connections.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

const boost::system::error_category& DuplicateConnectionCategory() {
  // An error_code keeps a pointer to its category, so one instance has to outlive every code made
  // from it.
  static const Category category;
  return category;
}

libtorrent::error_code ExistingConnectionPreferred() { return {Category::kPreferred, DuplicateConnectionCategory()}; }

libtorrent::error_code StaleConnectionReplaced() { return {Category::kStale, DuplicateConnectionCategory()}; }

bool NewConnectionPreferred(const ConnectionTraits& existing, const ConnectionTraits& incoming,
                            std::string_view remote_peer_id, std::string_view local_peer_id) {
  if (existing.relayed != incoming.relayed) return incoming.relayed;
  // With a remote id starting 0x10 and a local one starting 0x20 this is true here and false on
  // the far side, so both ends favour the connection this side dialled.
  const bool dial_wanted = BytesBefore(remote_peer_id, local_peer_id);
  const bool existing_dir = existing.dialled == dial_wanted;
  const bool incoming_dir = incoming.dialled == dial_wanted;
  if (existing_dir != incoming_dir) return incoming_dir;
  if (existing.udp != incoming.udp) return !incoming.udp;
  if (existing.ipv6 != incoming.ipv6) return incoming.ipv6;
  return false;
}

}  // namespace brindlemo::torrentclient
