#pragma once
// Turns a log record into one line of text: "key=value" pairs
// (time="..." level=info msg="..." share=abc) with values quoted when they
// hold anything beyond letters, digits and - . _ / @ ^ +, or, with colours,
// a console line led by the coloured level name. Field keys come out in
// ascending order; a field named like a built-in key (time, level, msg, and
// func/file when the caller is shown) is renamed "fields.<key>".
//
// A formatter is immutable after construction and safe from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "utils/clock.h"

namespace brindlemo::utils {

struct Record;

// Where a log call was made.
struct CallFrame {
  std::string function;
  std::string file;
  int line = 0;
};

// The caller as shown in a line: function text and file text (either may be
// empty, and is then left out).
struct CallerText {
  std::string function;
  std::string file;
};

enum class TimeLayout {
  // 2006-01-02T15:04:05+07:00, "Z" for UTC.
  kSeconds,
  // 2006-01-02T15:04:05.000000+07:00, the offset always written as +hh:mm.
  kMicros,
};

// `t` in local time in the given layout.
std::string FormatLogTime(SystemTime t, TimeLayout layout);

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The whole line, ending in "\n".
  virtual std::string Format(const Record& record) const = 0;
};

struct TextFormatterOptions {
  // Coloured console form (level name first, message padded to 44 columns,
  // coloured keys); otherwise plain key=value pairs.
  bool force_colors = false;
  bool disable_timestamp = false;
  // With colours: write the time stamp in `time_layout`; otherwise seconds
  // since the formatter was made, as [0000].
  bool full_timestamp = false;
  // With colours: write "WARNING" rather than "WARN".
  bool disable_level_truncation = false;
  TimeLayout time_layout = TimeLayout::kSeconds;
  // How the caller is shown; when empty, function name and "path:line".
  std::function<CallerText(const CallFrame&)> caller_prettyfier;
};

class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(TextFormatterOptions options = {});
  std::string Format(const Record& record) const override;

 private:
  TextFormatterOptions options_;
  SteadyTime base_;
};

// Whether a value is written inside double quotes.
bool NeedsQuoting(std::string_view text);

}  // namespace brindlemo::utils
