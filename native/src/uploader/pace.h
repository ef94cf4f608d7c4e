// The pace an HTTP exchange must keep (see http::send): the floor while bytes are meant to move,
// and the stall limit throughout. Internal to the uploader's HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "uploader/http.h"

namespace kestrune::uploader::http {

class PaceCheck {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { keeps_up, below_floor, stalled };

  PaceCheck() = default;
  PaceCheck(Floor floor, std::chrono::seconds stall, Clock::time_point now)
      : floor_(floor), stall_(stall), last_(now), last_move_(now) {}

  // Takes the bytes that have arrived at the far end or from it so far, both ways together, and
  // whether bytes are meant to move now (the request's body going out, the answer coming in).
  [[nodiscard]] Verdict take(bool moving, std::uint64_t moved, Clock::time_point now);

 private:
  struct Sample {
    Clock::duration at;
    std::uint64_t moved;
  };
  bool below_floor();

  Floor floor_;
  std::chrono::seconds stall_{0};
  Clock::time_point last_;
  Clock::time_point last_move_;
  std::uint64_t moved_ = 0;
  // Time in which bytes were meant to move: connecting and the service's thinking between the
  // request and its answer do not count.
  Clock::duration clock_{0};
  bool moving_ = false;
  std::deque<Sample> samples_;
};

// "Operation too slow: less than {n} bytes/sec transferred the last {s} seconds".
[[nodiscard]] std::string below_floor_text(Floor floor);
// libcurl's own words for its low-speed limit.
[[nodiscard]] std::string stalled_text(std::chrono::seconds stall);

}  // namespace kestrune::uploader::http
