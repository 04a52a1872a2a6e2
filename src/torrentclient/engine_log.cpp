#include "torrentclient/engine_log.h"

#include <array>
#include <string_view>

#include "utils/text.h"

namespace brindlemo::torrentclient {
namespace {

// Dropped at every level: the trace of each piece's request order and the
// lines before and after each single tracker announce.
constexpr std::array<std::string_view, 4> kAlwaysDropped = {
    "PIECE_PICKER", "TRACKER REQUEST", "TRACKER_REQUEST", "TRACKER RESPONSE"};

// Dropped at debug level only: routine connection events (each accepted
// incoming connection, each incoming handshake that never came, each
// handshake for a torrent that is not loaded, each new connection object).
constexpr std::array<std::string_view, 4> kDroppedAtDebug = {
    "INCOMING_CONNECTION", "NO_HANDSHAKE", "couldn't find a torrent with the given info_hash", "CONSTRUCT"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto e : set) {
    if (e == s) return true;
  }
  return false;
}

}  // namespace

std::string EventNameOf(std::string_view line) {
  for (;;) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.starts_with("*** ") || line.starts_with("==> ") || line.starts_with("<== ")) {
      line.remove_prefix(4);
      continue;
    }
    break;
  }
  size_t cut = line.find_first_of("[:\"(");
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::pair<utils::Level, std::string>> FormatEngineRecord(const EngineLogRecord& record) {
  if (record.names.size() >= 2) {
    const std::string& site = record.names[1];
    if (Contains(kAlwaysDropped, site)) return std::nullopt;
    if (record.level == EngineLevel::kDebug && Contains(kDroppedAtDebug, site)) return std::nullopt;
  }
  utils::Level level = utils::Level::Info;
  switch (record.level) {
    case EngineLevel::kDebug: level = utils::Level::Debug; break;
    case EngineLevel::kInfo: level = utils::Level::Info; break;
    case EngineLevel::kWarning: level = utils::Level::Warn; break;
    case EngineLevel::kError: level = utils::Level::Error; break;
    case EngineLevel::kCritical: level = utils::Level::Fatal; break;
    case EngineLevel::kOther: level = utils::Level::Info; break;
  }
  std::string values;
  for (const auto& v : record.values) {
    values += ' ';
    values += v;
  }
  return std::make_pair(level, ListText(record.names) + " " + record.text + " (" + values + ")");
}

void EngineLogHandler::Handle(const EngineLogRecord& record) const {
  auto out = FormatEngineRecord(record);
  if (!out) return;
  // The process logger ends the process on fatal records; an engine record
  // must never do that, so critical records go out at error level.
  utils::Level level = out->first == utils::Level::Fatal ? utils::Level::Error : out->first;
  entry_.Log(level, out->second);
}

}  // namespace brindlemo::torrentclient
