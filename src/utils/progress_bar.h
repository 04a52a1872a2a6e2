#pragma once
// The one-line terminal progress bar: a phase name, then either a 24-cell
// bar with bytes, speed and time left, or a spinner while the size is
// unknown. It redraws itself every 200 ms, draws nothing in its first
// 300 ms (short operations never show a bar) and at most once per 100 ms
// otherwise, and draws nothing at all unless its output is a terminal and
// BRINDLEMO_PROGRESS is not false.
//
// Console log output goes through progressAwareWriter, which erases the
// active bar's line before writing; the bar comes back at its next redraw.
// Only the last enabled bar made is active.
//
// A bar is owned by whoever made it (shared, so log writes can hold it while
// erasing its line). Every method is safe from any thread. The redraw task
// ends at Finish; destroying the bar finishes it and joins the task.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "utils/clock.h"
#include "utils/sync.h"
#include "utils/writer.h"

namespace brindlemo::utils {

class ProgressBar {
  struct Key {};  // only NewProgressBarFor makes bars

 public:
  ProgressBar(Key, std::shared_ptr<Writer> w, std::string phase, bool enabled, Clock& clock);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Starts a new phase: counters back to 0, phase clock restarted, drawn at
  // once (past the first 300 ms).
  void Phase(std::string name);
  // Sets both counters; a total of 0 or less means the size is unknown.
  void Update(std::int64_t done, std::int64_t total);
  // Ends the bar once: stops redrawing, erases a drawn line and stops being
  // the active bar.
  void Finish();
  bool Enabled() const { return enabled_; }

 private:
  friend std::shared_ptr<ProgressBar> NewProgressBarFor(std::shared_ptr<Writer> w, std::string phase, Clock& clock);
  friend class progressAwareWriter;

  void draw(SteadyTime now, bool force);  // needs mu_
  void redrawLoop();

  const std::shared_ptr<Writer> w_;
  const bool enabled_;
  Clock& clock_;
  const SteadyTime created_;

  std::mutex mu_;
  // Guarded by mu_ (the terminal writes of a drawing happen under it too).
  std::string phase_;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  SteadyTime phaseStart_;
  std::optional<SteadyTime> lastDraw_;
  size_t lastLen_ = 0;
  std::uint64_t tick_ = 0;
  bool finished_ = false;

  Notification stopTicker_;
  std::thread redraw_;
};

// A bar drawn on `w`, enabled when progressPossible(w). An enabled bar
// becomes the active bar and starts redrawing.
std::shared_ptr<ProgressBar> NewProgressBarFor(std::shared_ptr<Writer> w, std::string phase,
                                               Clock& clock = Clock::Real());
// The same on standard error.
std::shared_ptr<ProgressBar> NewProgressBar(std::string phase);

// False when BRINDLEMO_PROGRESS is false, when the writer is not an open
// file or its status cannot be read; otherwise whether the file is a
// character device (a terminal).
bool progressPossible(const Writer& w);

// "1023 B", "1.5 KiB", ... up to PiB.
std::string FormatBytes(std::int64_t n);
// "m:ss" or "h:mm:ss", rounded to the nearest second; negative counts as 0.
std::string formatDuration(Duration d);

// Writes through to `w` after erasing the active bar's line, if drawn.
class progressAwareWriter : public Writer {
 public:
  explicit progressAwareWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  Result<size_t> Write(std::string_view bytes) override;
  int Fd() const override { return w_->Fd(); }
  void Flush() override { w_->Flush(); }

 private:
  std::shared_ptr<Writer> w_;
};

namespace progress_detail {
// The text of one drawing (without the carriage return and erase sequence).
std::string RenderLine(std::string_view phase, std::int64_t done, std::int64_t total, Duration elapsed,
                       std::uint64_t tick);
}  // namespace progress_detail

}  // namespace brindlemo::utils
