/*
 * Renders a log record as one line of text, either plain key=value pairs or a coloured console
 * line. TextFormatter::Format first collects the fields into a sorted map and works out the caller
 * text, which both forms share, and then branches on force_colors. Field values go through the
 * same quoting helper in both forms, while the coloured form prints the message itself unquoted.
 * Formatting reads the options and the start time but changes neither, so nothing carries over
 * from one line to the next.
 */
#include "utils/log_text_formatter.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "utils/log.h"
#include "utils/text.h"

namespace brindlemo::utils {
namespace {

constexpr int kGray = 37;
constexpr int kYellow = 33;
constexpr int kRed = 31;
constexpr int kBlue = 36;

int LevelColor(Level level) {
  switch (level) {
    case Level::Debug:
    case Level::Trace:
      return kGray;
    case Level::Warn:
      return kYellow;
    case Level::Error:
    case Level::Fatal:
    case Level::Panic:
      return kRed;
    case Level::Info:
      return kBlue;
  }
  return kBlue;
}

// An empty value needs no quotes, so it comes out as nothing after the equals sign.
void AppendValue(std::string& b, std::string_view value) {
  if (NeedsQuoting(value)) {
    b += Quote(value);
  } else {
    b += value;
  }
}

// The space goes in front of a pair, and only once `b` holds something, so the line starts without
// a gap even when time stamps are disabled and level comes first.
void AppendKeyValue(std::string& b, std::string_view key, std::string_view value) {
  if (!b.empty()) b += ' ';
  b += key;
  b += '=';
  AppendValue(b, value);
}

// Left-aligns `s` in `width` columns, counting code points like the
// console's own width rule.
std::string PadRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as "é" counts as one column.
    if ((c & 0xC0) != 0x80) ++runes;
  }
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

CallFrame FrameOf(const Record& r) {
  return CallFrame{r.caller.function_name(), r.caller.file_name(), static_cast<int>(r.caller.line())};
}

}  // namespace

std::string FormatLogTime(SystemTime t, TimeLayout layout) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // The cast truncates towards zero, so a time 0.25 s before 1970 gives 0 here; stepping back to
  // -1 leaves a fraction of 750000 microseconds instead of a negative one.
  auto secs = duration_cast<seconds>(since);
  if (since < secs) secs -= seconds(1);  // floor for times before 1970
  auto micros = duration_cast<microseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (layout == TimeLayout::kMicros) out += fmt::format(".{:06d}", micros);
  long off = tm.tm_gmtoff;
  if (off == 0 && layout == TimeLayout::kSeconds) {
    out += 'Z';
    return out;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is already chosen, so the arithmetic runs on a positive offset: -12600 seconds gives
  // "-03:30", from 12600 / 3600 = 3 and 210 % 60 = 30.
  if (off < 0) off = -off;
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  return out;
}

// Spaces, "=", quotes and the bytes of non-ASCII characters all force quoting, which keeps a value
// from running into the next pair.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char ch : text) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!plain) return true;
  }
  return false;
}

TextFormatter::TextFormatter(TextFormatterOptions options)
    : options_(std::move(options)), base_(std::chrono::steady_clock::now()) {}

std::string TextFormatter::Format(const Record& r) const {
  // Fields in ascending key order; clashes with the built-in keys get a prefix.
  std::map<std::string, std::string_view> data;
  for (const auto& f : r.fields) {
    std::string key = f.key;
    if (key == "time" || key == "msg" || key == "level" ||
        (r.has_caller && (key == "func" || key == "file"))) {
      key = "fields." + key;
    }
    // Fields that end up with the same key collapse into one, and the later value wins. The map
    // holds views into the record's fields, which outlive it because the record stays alive for
    // the whole call.
    data[key] = f.value;
  }

  CallerText caller;
  if (r.has_caller) {
    CallFrame frame = FrameOf(r);
    if (options_.caller_prettyfier) {
      caller = options_.caller_prettyfier(frame);
    } else if (options_.force_colors) {
      caller = {frame.function + "()", fmt::format("{}:{}", frame.file, frame.line)};
    } else {
      caller = {frame.function, fmt::format("{}:{}", frame.file, frame.line)};
    }
  }

  std::string b;
  if (!options_.force_colors) {
    if (!options_.disable_timestamp) AppendKeyValue(b, "time", FormatLogTime(r.time, options_.time_layout));
    AppendKeyValue(b, "level", LevelName(r.level));
    if (!r.message.empty()) AppendKeyValue(b, "msg", r.message);
    if (r.has_caller) {
      if (!caller.function.empty()) AppendKeyValue(b, "func", caller.function);
      if (!caller.file.empty()) AppendKeyValue(b, "file", caller.file);
    }
    for (const auto& [k, v] : data) AppendKeyValue(b, k, v);
    b += '\n';
    return b;
  }

  const int color = LevelColor(r.level);
  std::string level_text(LevelName(r.level));
  for (auto& c : level_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Turns "WARNING" into "WARN" and "ERROR" into "ERRO". The minimum matters because resizing a
  // shorter name to 4 would append null characters.
  if (!options_.disable_level_truncation) level_text.resize(std::min<size_t>(level_text.size(), 4));

  std::string_view message = r.message;
  // Drops one trailing newline, which would otherwise push the padding and the fields onto a
  // second line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  std::string caller_text;
  if (caller.file.empty()) {
    caller_text = caller.function;
  } else if (caller.function.empty()) {
    caller_text = caller.file;
  } else {
    caller_text = caller.file + " " + caller.function;
  }

  std::string stamp;
  if (!options_.disable_timestamp) {
    if (options_.full_timestamp) {
      stamp = "[" + FormatLogTime(r.time, options_.time_layout) + "]";
    } else {
      // Measured on the steady clock at formatting time, not from the record's own time, so
      // changes to the wall clock do not affect it.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - base_);
      stamp = fmt::format("[{:04d}]", secs.count());
    }
  }
  b = fmt::format("\x1b[{}m{}\x1b[0m{}{} {} ", color, level_text, stamp, caller_text, PadRight(message, 44));
  for (const auto& [k, v] : data) {
    b += fmt::format(" \x1b[{}m{}\x1b[0m=", color, k);
    AppendValue(b, v);
  }
  b += '\n';
  return b;
}

}  // namespace brindlemo::utils
