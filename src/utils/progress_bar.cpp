/*
 * Draws one terminal line over and over and keeps other console output from mixing with it. Phase
 * and Update on the callers' threads and redrawLoop on the bar's own thread all end in draw, which
 * decides under mu_ whether a drawing is due and writes the text from RenderLine.
 * NewProgressBarFor registers an enabled bar as the active one, where progressAwareWriter finds it
 * to erase its line first. The code here takes g_active_mu and a bar's mu_ one after the other,
 * not nested.
 */
#include "utils/progress_bar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/env_vars.h"

namespace brindlemo::utils {
namespace {

constexpr Duration kRedrawEvery = std::chrono::milliseconds(200);
constexpr Duration kQuietStart = std::chrono::milliseconds(300);
constexpr Duration kMinDrawGap = std::chrono::milliseconds(100);
constexpr int kCells = 24;
constexpr char kEraseLine[] = "\r\033[K";

// The longest time left that a duration can hold, in whole seconds; the
// estimate is clamped to it so a tiny speed cannot overflow.
constexpr double kMaxEtaSeconds =
    static_cast<double>(std::numeric_limits<Duration::rep>::max() / 1'000'000'000 - 1);

std::mutex g_active_mu;
// Guarded by g_active_mu. The raw pointer identifies the bar even while it is
// being destroyed (when the weak reference no longer locks).
std::weak_ptr<ProgressBar> g_active;
const ProgressBar* g_active_raw = nullptr;

std::shared_ptr<ProgressBar> ActiveBar() {
  std::lock_guard lock(g_active_mu);
  return g_active.lock();
}

// Does nothing for a bar that a newer one has replaced, so finishing the old bar leaves the newer
// one active.
void ClearActiveIf(const ProgressBar* bar) {
  std::lock_guard lock(g_active_mu);
  if (g_active_raw == bar) {
    g_active.reset();
    g_active_raw = nullptr;
  }
}

}  // namespace

std::string FormatBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTP";
  std::int64_t div = 1024;
  int exp = 0;
  // Stops at the largest unit that leaves at least 1: 1536 stays at div 1024 and prints "1.5 KiB",
  // 1048576 moves on once and prints "1.0 MiB". The bound on exp keeps it inside kUnits, so huge
  // values stay in PiB.
  while (n / div >= 1024 && exp < 4) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

std::string formatDuration(Duration d) {
  using namespace std::chrono;
  if (d < Duration::zero()) d = Duration::zero();
  // Round half up to whole seconds without overflowing near the maximum.
  auto s = duration_cast<seconds>(d).count();
  // 59.5 s truncates to 59 with 500 ms left over, so it becomes 60 and prints "1:00".
  if (d - seconds(s) >= milliseconds(500)) ++s;
  auto h = s / 3600;
  auto m = (s / 60) % 60;
  auto r = s % 60;
  if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, r);
  return fmt::format("{}:{:02d}", m, r);
}

namespace progress_detail {

std::string RenderLine(std::string_view phase, std::int64_t done, std::int64_t total, Duration elapsed,
                       std::uint64_t tick) {
  if (total <= 0) {
    static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
    return fmt::format("{} {} {}", phase, kSpinner[tick % 4], formatDuration(elapsed));
  }
  // A done count beyond total is capped, so the bar cannot pass 100% or show negative time left.
  const std::int64_t d = std::min(done, total);
  const double fraction = static_cast<double>(d) / static_cast<double>(total);
  const auto filled = static_cast<std::int64_t>(fraction * kCells);
  std::string cells;
  for (std::int64_t i = 0; i < kCells; ++i) {
    // At 50%, filled is 12: twelve '=', then '>', then eleven blanks. At 100% filled is 24, so no
    // '>' appears.
    cells += i < filled ? '=' : (i == filled ? '>' : ' ');
  }
  std::string line = fmt::format("{} [{}] {:3.0f}%  {} / {}", phase, cells, fraction * 100, FormatBytes(d),
                                 FormatBytes(total));
  // The first second is too short for a steady rate, and d > 0 keeps the rate from being a zero
  // divisor. With 30 of 120 MiB after 10 s, the rate is 3 MiB/s and the ETA 90 / 3 = 30 s.
  if (elapsed > std::chrono::seconds(1) && d > 0) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    const double rate = static_cast<double>(d) / secs;
    double eta = std::trunc(static_cast<double>(total - d) / rate);
    eta = std::min(eta, kMaxEtaSeconds);
    line += fmt::format("  {}/s  ETA {}", FormatBytes(static_cast<std::int64_t>(rate)),
                        formatDuration(std::chrono::seconds(static_cast<std::int64_t>(eta))));
  }
  return line;
}

}  // namespace progress_detail

bool progressPossible(const Writer& w) {
  if (!DefaultEnvBool("BRINDLEMO_PROGRESS", true)) return false;
  int fd = w.Fd();
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

ProgressBar::ProgressBar(Key, std::shared_ptr<Writer> w, std::string phase, bool enabled, Clock& clock)
    : w_(std::move(w)),
      enabled_(enabled),
      clock_(clock),
      created_(clock.Steady()),
      phase_(std::move(phase)),
      phaseStart_(created_) {}

ProgressBar::~ProgressBar() {
  Finish();
  // Finish has fired stopTicker_ and released mu_, so the loop can get past a pending draw and
  // return; joining with mu_ held could deadlock.
  if (redraw_.joinable()) redraw_.join();
}

std::shared_ptr<ProgressBar> NewProgressBarFor(std::shared_ptr<Writer> w, std::string phase, Clock& clock) {
  const bool enabled = progressPossible(*w);
  auto bar = std::make_shared<ProgressBar>(ProgressBar::Key{}, std::move(w), std::move(phase), enabled, clock);
  if (enabled) {
    {
      std::lock_guard lock(g_active_mu);
      g_active = bar;
      g_active_raw = bar.get();
    }
    // The thread takes a raw pointer because a shared one would keep the bar alive and its
    // destructor from running. The join there keeps the pointer valid for the whole loop.
    bar->redraw_ = std::thread([raw = bar.get()] { raw->redrawLoop(); });
  }
  return bar;
}

std::shared_ptr<ProgressBar> NewProgressBar(std::string phase) {
  return NewProgressBarFor(StderrWriter(), std::move(phase));
}

void ProgressBar::redrawLoop() {
  for (;;) {
    auto timer = clock_.After(kRedrawEvery);
    if (WaitAny({&stopTicker_, timer.get()}) == 0) {
      timer->Stop();
      return;
    }
    std::lock_guard lock(mu_);
    draw(clock_.Steady(), false);
  }
}

void ProgressBar::Phase(std::string name) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  phase_ = std::move(name);
  done_ = 0;
  total_ = 0;
  phaseStart_ = clock_.Steady();
  draw(phaseStart_, true);
}

void ProgressBar::Update(std::int64_t done, std::int64_t total) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  done_ = done;
  total_ = total;
  draw(clock_.Steady(), false);
}

void ProgressBar::draw(SteadyTime now, bool force) {
  if (finished_) return;
  // Tested before force, so even a new phase stays hidden early on; force only skips the gap
  // between drawings.
  if (now - created_ < kQuietStart) return;
  if (!force && lastDraw_ && now - *lastDraw_ < kMinDrawGap) return;
  lastDraw_ = now;
  ++tick_;
  std::string line = progress_detail::RenderLine(phase_, done_, total_, now - phaseStart_, tick_);
  // Nonzero means a line is on the screen; Finish and progressAwareWriter erase only then and
  // reset it to 0.
  lastLen_ = line.size();
  (void)w_->Write("\r" + line + "\033[K");
}

void ProgressBar::Finish() {
  if (!enabled_) return;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // Set under mu_ before erasing, so a redraw already waiting for the lock finds it and cannot
    // bring the line back.
    finished_ = true;
    stopTicker_.Fire();
    if (lastLen_ != 0) {
      lastLen_ = 0;
      (void)w_->Write(kEraseLine);
    }
  }
  ClearActiveIf(this);
}

Result<size_t> progressAwareWriter::Write(std::string_view bytes) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // bar's destructor takes mu_ itself in Finish.
  std::shared_ptr<ProgressBar> bar = ActiveBar();
  if (!bar) return w_->Write(bytes);
  std::lock_guard lock(bar->mu_);
  if (bar->lastLen_ != 0) {
    bar->lastLen_ = 0;
    (void)bar->w_->Write(kEraseLine);
  }
  return w_->Write(bytes);
}

}  // namespace brindlemo::utils
