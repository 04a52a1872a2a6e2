#pragma once
// The engine log filter: every log record of the BitTorrent engine passes
// through EngineLogHandler on its way to the program's logger. Records from
// a few chatty engine call sites are dropped, levels are mapped, and the
// line is "[names] text (values)".
//
// Owned by the engine package. Handle keeps no state and may be called from
// any thread at once (the engine's alert thread calls it).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace brindlemo::torrentclient {

enum class EngineLevel { kDebug, kInfo, kWarning, kError, kCritical, kOther };

// One log record of the engine. `names` are the producing logger's names
// followed by the call site; libtorrent has no call sites, so the engine
// gives the kind of log ("session", "torrent", "peer", "alert") followed by
// the event name of the line (see EventNameOf).
struct EngineLogRecord {
  std::string text;                 // already prefixed with "<app>: "
  std::vector<std::string> values;  // attached values, in order
  EngineLevel level = EngineLevel::kDebug;
  std::vector<std::string> names;
};

// The level and line a record becomes, or nothing when it is dropped.
std::optional<std::pair<utils::Level, std::string>> FormatEngineRecord(const EngineLogRecord& record);

// The event name of a free-text engine line: leading markers ("*** ", "==> ",
// "<== ") removed, cut before the first '[', ':', '"' or '(' and trimmed.
std::string EventNameOf(std::string_view line);

class EngineLogHandler {
 public:
  explicit EngineLogHandler(utils::Entry entry) : entry_(std::move(entry)) {}
  // Writes the record to the held entry, or drops it.
  void Handle(const EngineLogRecord& record) const;

 private:
  utils::Entry entry_;
};

}  // namespace brindlemo::torrentclient
