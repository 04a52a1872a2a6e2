/*
 * Finds the local process and user behind a TCP connection from what the kernel lists under /proc.
 * LookupConnectionOwner reads both TCP tables into one list, picks the row of the peer's own
 * socket, takes the user id from it and searches the processes' open descriptors for the row's
 * inode. Addresses from either table are held in one 16-byte form, so IPv4 and IPv6 rows compare
 * directly. Tables are read anew at each lookup and no state is kept, so a result describes only
 * the moment of reading.
 */
#include "utils/caller.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/log.h"

namespace brindlemo::utils {

namespace caller_detail {

namespace {

// At most eight digits are taken, so the shift never pushes one out of the 32 bits. "1F90" gives
// 8080.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// Builds the IPv4-mapped IPv6 address (::ffff:a.b.c.d). A dual-stack socket shows its IPv4 peers
// in this form in the IPv6 table, so both kinds of row match the same address.
std::array<uint8_t, 16> Mapped(const uint8_t v4[4]) {
  std::array<uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

// "0100007F:1F90": the address words are printed in the kernel's native
// byte order, the port as a number.
bool ParseTableEndpoint(std::string_view s, bool v6, std::array<uint8_t, 16>& ip, uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, colon);
  auto p = ParseHex32(s.substr(colon + 1));
  if (!p || *p > 0xffff) return false;
  port = static_cast<uint16_t>(*p);
  if (!v6) {
    if (addr.size() != 8) return false;
    auto w = ParseHex32(addr);
    if (!w) return false;
    uint8_t b[4];
    // Copying the word's memory undoes the native-order printing: on a little-endian machine
    // 0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(b, &*w, 4);
    ip = Mapped(b);
    return true;
  }
  if (addr.size() != 32) return false;
  // Each of the four words is in native order by itself, so they are converted one by one while
  // their sequence stays.
  for (int i = 0; i < 4; ++i) {
    auto w = ParseHex32(addr.substr(i * 8, 8));
    if (!w) return false;
    std::memcpy(ip.data() + i * 4, &*w, 4);
  }
  return true;
}

}  // namespace

std::vector<TcpRow> ParseTcpTable(std::string_view text, bool v6) {
  std::vector<TcpRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // Fields are split at white space and the columns after the inode are ignored. A line that is
    // short or does not parse is skipped without failing the whole table.
    if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    TcpRow row;
    if (!ParseTableEndpoint(local, v6, row.local_ip, row.local_port)) continue;
    if (!ParseTableEndpoint(remote, v6, row.remote_ip, row.remote_port)) continue;
    auto state = ParseHex32(st);
    if (!state || *state > 0xff) continue;
    row.state = static_cast<uint8_t>(*state);
    char* end = nullptr;
    // The conversions set errno only on failure, so it is cleared first. Once is enough for both,
    // as the second runs only if errno is still 0.
    errno = 0;
    unsigned long u = std::strtoul(uid.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') continue;
    row.uid = static_cast<uint32_t>(u);
    unsigned long long ino = std::strtoull(inode.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') continue;
    row.inode = ino;
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::string text(ip);
  uint8_t v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return Mapped(v4);
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

// When both ends are on this machine, each has its own row. The caller's is the one whose local
// end is the peer; the mirrored row belongs to the server. The result points into rows and is
// valid only while that vector is unchanged.
const TcpRow* FindCallerRow(const std::vector<TcpRow>& rows, const Endpoint& server, const Endpoint& peer) {
  auto server_ip = ParseIp(server.ip);
  auto peer_ip = ParseIp(peer.ip);
  if (!server_ip || !peer_ip) return nullptr;
  for (const auto& row : rows) {
    // The kernel lists such a socket with user id 0 and inode 0, so a match would name root as the
    // caller.
    if (row.state == kTcpTimeWait) continue;
    if (row.local_ip == *peer_ip && row.local_port == peer.port && row.remote_ip == *server_ip &&
        row.remote_port == server.port) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace caller_detail

namespace {

using caller_detail::TcpRow;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::FromErrno("open " + path, errno);
  std::ostringstream out;
  // Read to the end of the stream, since files under /proc report a size of 0.
  out << f.rdbuf();
  return out.str();
}

// Both kernel tables; a missing IPv6 table (IPv6 disabled) is not an error.
Result<std::vector<TcpRow>> ReadTcpTables() {
  auto v4 = ReadFile("/proc/net/tcp");
  if (!v4.ok()) return Wrap("reading TCP table", v4.error());
  auto rows = caller_detail::ParseTcpTable(*v4, false);
  auto v6 = ReadFile("/proc/net/tcp6");
  if (v6.ok()) {
    auto more = caller_detail::ParseTcpTable(*v6, true);
    rows.insert(rows.end(), more.begin(), more.end());
  } else if (!IsNotExist(v6.error())) {
    return Wrap("reading TCP table", v6.error());
  }
  return rows;
}

// The process holding the socket with this inode, when this process may
// look at it.
std::optional<pid_t> PidOfSocket(uint64_t inode) {
  if (inode == 0) return std::nullopt;
  // The link of a socket descriptor reads like "socket:[12345]", with the inode in the brackets.
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries of /proc that are not whole positive numbers are not processes.
    if (*end != '\0' || pid <= 0) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process has ended or its descriptors may not be read; the search goes on with the
    // others.
    if (fds == nullptr) continue;
    while (dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char target[64];
      std::string link = fd_dir + "/" + fe->d_name;
      // readlink does not terminate the text, so n serves as its length. The longest text sought
      // has 29 characters (20 digits at most), so a target cut off at 63 cannot match by mistake.
      ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      if (std::string_view(target, static_cast<size_t>(n)) == want) {
        found = static_cast<pid_t>(pid);
        // Leaves only the inner loop, so that both directories are still closed before the return.
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Result<std::string> UserNameFromUid(uint32_t uid) {
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    // The buffer was too small: it doubles from 16 KiB up to 1 MiB, and at that size the error is
    // returned.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Error::FromErrno("user: lookup userid " + std::to_string(uid), rc);
    // A zero return code with no result means that the lookup worked but no such user exists.
    if (result == nullptr) return Error("user: unknown userid " + std::to_string(uid));
    // pw_name points into buf, so the name is copied before buf goes away.
    return std::string(pw.pw_name);
  }
}

uint32_t CurrentUserId() { return static_cast<uint32_t>(::geteuid()); }

std::string GetUserName() {
  auto name = UserNameFromUid(CurrentUserId());
  if (!name.ok()) {
    Log().Warnf("could not get current user: {}", name.error().Text());
    return "unknown";
  }
  return *name;
}

Result<ConnectionOwner> LookupConnectionOwner(const Endpoint& server, const Endpoint& peer) {
  // Tested up front to give a clear message; FindCallerRow would return null for a bad address,
  // which reads as a missing connection.
  if (!caller_detail::ParseIp(server.ip)) return Error("not an IP address: " + server.ip);
  if (!caller_detail::ParseIp(peer.ip)) return Error("not an IP address: " + peer.ip);
  auto rows = ReadTcpTables();
  if (!rows.ok()) return rows.error();
  const TcpRow* row = caller_detail::FindCallerRow(*rows, server, peer);
  if (row == nullptr) {
    return Error("no TCP connection from " + peer.ip + ":" + std::to_string(peer.port) + " to " + server.ip + ":" +
                 std::to_string(server.port));
  }
  ConnectionOwner owner;
  owner.uid = row->uid;
  // May stay empty, for instance for another user's process. That is no failure, as the user id
  // comes from the table.
  owner.pid = PidOfSocket(row->inode);
  auto name = UserNameFromUid(row->uid);
  // An id without an account is reported as its number.
  owner.user_name = name.ok() ? *name : std::to_string(row->uid);
  return owner;
}

// The port is the caller's, so it is looked for as the local port of a row, whatever the address
// or state. Several rows can share it, so a row whose process cannot be found does not end the
// search.
Result<pid_t> GetPidFromRemotePort(uint16_t port) {
  auto rows = ReadTcpTables();
  if (!rows.ok()) return rows.error();
  for (const auto& row : *rows) {
    if (row.local_port != port) continue;
    if (auto pid = PidOfSocket(row.inode)) return *pid;
  }
  return Error("no process found for port " + std::to_string(port) + ". Process is started by a different user?");
}

Result<std::string> GetUsernameFromPid(pid_t pid) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) {
    Log().Warnf("error getting process for pid {}: {}", pid, status.error().Text());
    return status.error();
  }
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    uint32_t real = 0, effective = 0;
    // The line lists the real id first and the effective id second. The effective one is used, as
    // in CurrentUserId: "Uid: 1000 0 0 0" names user 0.
    if (ids >> real >> effective) return UserNameFromUid(effective);
    break;
  }
  return Error("no user id in the status of process " + std::to_string(pid));
}

}  // namespace brindlemo::utils
