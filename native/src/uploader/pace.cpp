/*
 * Checks the pace of one HTTP exchange, fed by repeated calls to take with the running byte count
 * and whether bytes are meant to move. take advances a private clock only over intervals that
 * began while moving, restarts the stall timer whenever the count grows, and records (clock,
 * bytes) samples that below_floor compares across one window. The two text functions give the
 * failure wording for each verdict.
 */
#include "uploader/pace.h"

#include <fmt/format.h>

namespace kestrune::uploader::http {

// An interval counts toward clock_ only when the previous call said moving: calls at 0 s (moving),
// 5 s (not moving) and 9 s add 5 s, not 9. The stall test runs in every phase.
PaceCheck::Verdict PaceCheck::take(bool moving, std::uint64_t moved, Clock::time_point now) {
  if (moving_) clock_ += now - last_;
  last_ = now;
  moving_ = moving;
  if (moved > moved_) {
    moved_ = moved;
    last_move_ = now;
  } else if (stall_.count() > 0 && now - last_move_ >= stall_) {
    return Verdict::stalled;
  }
  if (!moving || floor_.bytes_per_second == 0 || floor_.window.count() <= 0)
    return Verdict::keeps_up;
  samples_.push_back({clock_, moved});
  return below_floor() ? Verdict::below_floor : Verdict::keeps_up;
}

bool PaceCheck::below_floor() {
  // The newest sample at or before the window's start is its baseline; older ones go.
  const Clock::duration start = clock_ - floor_.window;
  while (samples_.size() > 1 && samples_[1].at <= start) samples_.pop_front();
  // No verdict until a full window of moving time has passed.
  if (clock_ < floor_.window) return false;
  // For kFloor: 4096 × 60000 / 1000 = 245760 bytes must separate the baseline sample from the
  // newest.
  const auto needed = static_cast<std::uint64_t>(floor_.bytes_per_second) *
                      static_cast<std::uint64_t>(floor_.window.count()) / 1000;
  return samples_.back().moved - samples_.front().moved < needed;
}

std::string below_floor_text(Floor floor) {
  return fmt::format("Operation too slow: less than {} bytes/sec transferred the last {:g} seconds",
                     floor.bytes_per_second, static_cast<double>(floor.window.count()) / 1000.0);
}

std::string stalled_text(std::chrono::seconds stall) {
  return fmt::format("Operation too slow. Less than 1 bytes/sec transferred the last {} seconds",
                     stall.count());
}

}  // namespace kestrune::uploader::http
