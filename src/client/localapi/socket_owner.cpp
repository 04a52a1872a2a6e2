#include "client/localapi/socket_owner.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace brindlemo::client::localapi {

namespace {

constexpr int kStateListen = 0x0A;

struct TableRow {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uint32_t uid = 0;
};

// "0100007F:1F6A" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address in host byte order.
bool ParseTableAddr(const std::string& field, Endpoint& out) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return false;
  std::string hex = field.substr(0, colon);
  unsigned long port = std::strtoul(field.c_str() + colon + 1, nullptr, 16);
  if (hex.size() != 8 && hex.size() != 32) return false;
  unsigned char bytes[16];
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (hex.size() == 8) {
    inet_ntop(AF_INET, bytes, text, sizeof text);
  } else {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, 12) == 0) {
      inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, bytes, text, sizeof text);
    }
  }
  out.ip = text;
  out.port = static_cast<int>(port);
  return true;
}

Result<std::vector<TableRow>> ReadTables() {
  std::vector<TableRow> rows;
  bool any = false;
  // The calling thread's network namespace, which is the one the sockets
  // in question live in; /proc/net follows the process's first thread.
  for (const char* path : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    any = true;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid)) continue;
      TableRow row;
      if (!ParseTableAddr(local, row.local) || !ParseTableAddr(remote, row.remote)) continue;
      row.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
      row.uid = static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
      rows.push_back(std::move(row));
    }
  }
  if (!any) return Error("reading the TCP tables: /proc/net/tcp is not readable");
  return rows;
}

}  // namespace

Result<uint32_t> ListenerOwnerUid(int port) {
  auto rows = ReadTables();
  if (!rows.ok()) return rows.error();
  std::optional<uint32_t> owner;
  for (const auto& row : *rows) {
    if (row.state != kStateListen || row.local.port != port) continue;
    const std::string& ip = row.local.ip;
    if (ip != "127.0.0.1" && ip != "0.0.0.0" && ip != "::") continue;
    // Two listeners that both cover 127.0.0.1 at this port with different
    // owners cannot be told apart from here: refuse rather than guess.
    if (owner && *owner != row.uid) return Error("port " + std::to_string(port) + " has listeners of several users");
    owner = row.uid;
  }
  if (!owner) return Error("nothing listens on 127.0.0.1:" + std::to_string(port));
  return *owner;
}

}  // namespace brindlemo::client::localapi
