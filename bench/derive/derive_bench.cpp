// In-process figures for one JPEG source at the standard tier:
//   job     compress_tier as the engine calls it (decode, resize, encodes, final shrink, write)
//   floor   TurboJPEG's decode of the whole source plus the same encodes (sizes and qualities)
//           that the job made, with the pixels to encode prepared beforehand
//   stages  decode+resize, the final shrink alone
// and, with --growth N, the resident set before and after N derivations in one process.
//
// and, with --one, a single derivation as a whole process (what the engine's process does, without
// the harness's start-up).
//
//   derive_bench SOURCE.jpg DEST_DIR [RUNS]
//   derive_bench --growth N SOURCE... DEST_DIR
//   derive_bench --one SOURCE DEST
//
// KESTRUNE_BENCH_TARGET (read here only, never by the product) picks the resampler's vector
// target by Highway's name (AVX3_ZEN4, AVX3, AVX2, SSE4, ...) instead of the product's choice;
// "each" with SOURCE.jpg DEST_DIR times the job once per target the processor offers.
#include <hwy/targets.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/derive.h"
#include "imaging/jpeg_metadata.h"
#include "imaging/quality.h"
#include "util/read_file.h"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the time since start in seconds, read on the steady clock so that changes to the system
// clock do not skew a run.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value so sorting leaves the caller's order alone; with an even count it
// returns the upper of the two middle values, e.g. {1,2,3,4} gives index 2, the value 3. Callers
// must pass at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The best run: on a machine that others share, the figure closest to a quiet one.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Reads the Linux per-process status file and returns the number on its "VmRSS:" line, in KB;
// returns -1 when no such line is read.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with start position 0 can only match at the front, so this is a prefix test; stol
    // skips the spaces after the 6-character label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One encode that the job makes: the dimensions of the picture encoded and the quality it was
// encoded at.
struct Step {
  quality::Size size;
  int quality;
};

// The encodes that the job makes, replayed with the same quality model.
std::vector<Step> job_steps(const std::string& src, std::vector<codec::Picture>& pictures) {
  // Replays the job's path step by step and assumes each step succeeds; main calls it only after
  // compress_tier has already succeeded on the same source.
  auto file = codec::open_file(src);
  auto source = codec::detect_format(std::move(*file));
  auto decoder = std::move(*codec::make_decoder(*source));
  const auto o = decoder->orientation();
  auto d = decoder->dimensions();
  // Planning uses upright dimensions: a 6000x4000 source whose orientation swaps sides is planned
  // as 4000x6000.
  if (codec::swaps_sides(o)) std::swap(d.width, d.height);
  const auto tier = quality::QualityTier::standard;
  const auto& limits = quality::tier_limits(tier);
  const auto planned = quality::plan_size(tier, d.width, d.height);
  const auto out = codec::fit_within(d, {planned.width, planned.height});
  // Decodes straight to the fitted size with the orientation applied, then converts to 8-bit RGB,
  // the layout the TurboJPEG floor later encodes from (TJPF_RGB).
  codec::Picture rgb = codec::to_rgb8(std::move(*decoder->decode(o, out)));
  codec::JpegEncoder encoder;
  std::vector<Step> steps;
  // Widened before the multiply so large sources cannot overflow a 32-bit product.
  const std::uint64_t pixels = std::uint64_t{rgb.width} * rgb.height;
  int q = quality::predict_quality(tier, limits.budget_bytes, pixels);
  // Every estimated length carries a fixed 2,606-byte allowance, so the comparisons against
  // accept_bytes below match the job's sizes more closely.
  auto length = [&](int quality) {
    return encoder.encode(rgb, quality)->size() + 606 + 2000;  // with metadata, roughly
  };
  std::size_t n = length(q);
  steps.push_back({{rgb.width, rgb.height}, q});
  const double k = quality::step_constant(tier, pixels);
  // At most three further encodes at full size, and only while the last one is still over
  // accept_bytes, so a job here makes one to four full-size encodes.
  for (int i = 0; i < 3 && n > limits.accept_bytes; ++i) {
    const int next = quality::next_quality(tier, static_cast<std::uint8_t>(q), n, k);
    // Stops when the model offers no lower quality, so the same quality is never encoded twice.
    if (next >= q) break;
    q = next;
    n = length(q);
    steps.push_back({{rgb.width, rgb.height}, q});
  }
  codec::Picture small;
  // Still too big after the quality steps: the job shrinks the picture. The pixels are copied
  // because resize_to_fit takes its input by move and rgb must survive as pictures[0].
  if (n > limits.accept_bytes) {
    const auto box = quality::final_shrink_box(tier, {rgb.width, rgb.height}, n);
    codec::Picture copy = codec::make_picture(rgb.width, rgb.height, codec::SampleType::u8, 3);
    std::copy(rgb.pixels.data(), rgb.pixels.data() + rgb.row_bytes() * rgb.height,
              copy.pixels.data());
    small = codec::resize_to_fit(std::move(copy), {box.width, box.height});
    // The shrunk picture keeps the last quality; it is not encoded here, only recorded for the
    // floor loop to encode.
    steps.push_back({{small.width, small.height}, q});
  }
  // Layout that main relies on: pictures[0] is the full-size RGB, pictures[1] exists only when a
  // final shrink happened, detected by a nonzero width.
  pictures.push_back(std::move(rgb));
  if (small.width != 0) pictures.push_back(std::move(small));
  return steps;
}

// Ten untimed derivations run first so start-up allocations are already in the "before" figure;
// the next count derivations then show growth alone. Each writes over the same growth.jpg, and
// failures are printed but do not stop the run.
int growth(int count, const std::vector<std::string>& sources, const std::string& dest_dir) {
  auto derive_one = [&](int i) {
    // Cycles through the sources by index: with 3 sources, derivation 4 uses sources[1].
    const std::string& src = sources[static_cast<std::size_t>(i) % sources.size()];
    auto r = derive::compress_tier(src, dest_dir + "/growth.jpg", "standard");
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  };
  for (int i = 0; i < 10; ++i) derive_one(i);
  const long before = resident_kb();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) derive_one(i);
  const long after = resident_kb();
  std::printf(
      "growth: %d derivations in %.1f s; resident set after 10: %ld KB, after %d more: %ld KB\n",
      count, seconds_since(start), before, count, after);
  return 0;
}

// The targets that KESTRUNE_BENCH_TARGET names: none (the product's choice), one, or each.
std::vector<std::int64_t> bench_targets() {
  const char* name = std::getenv("KESTRUNE_BENCH_TARGET");
  // Unset or empty means no override, signalled by an empty list.
  if (name == nullptr || *name == '\0') return {};
  std::vector<std::int64_t> targets;
  // Only targets that are both compiled in and supported by this processor are candidates; "each"
  // keeps all of them, any other value keeps those whose name matches exactly.
  for (const std::int64_t t : hwy::SupportedAndGeneratedTargets()) {
    if (std::string(name) == "each" || std::string(name) == hwy::TargetName(t)) {
      targets.push_back(t);
    }
  }
  // An unknown name yields an empty list, so callers leave dispatch as it is.
  if (targets.empty()) std::fprintf(stderr, "no target %s here; the product's choice\n", name);
  return targets;
}

// The job's median on each target, then the product's choice again.
void job_per_target(const std::string& src, const std::string& dest, int runs) {
  // Forces Highway's dispatch to one target at a time, then does runs+1 jobs and drops the first
  // as warm-up; failed jobs are not timed, and a target with no timed run prints nothing.
  for (const std::int64_t target : bench_targets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<double> times;
    for (int i = 0; i < runs + 1; ++i) {
      const auto start = Clock::now();
      auto r = derive::compress_tier(src, dest, "standard");
      if (i > 0 && r) times.push_back(seconds_since(start));
    }
    if (!times.empty()) {
      std::printf("target %-10s job median %.3f s, best %.3f s\n", hwy::TargetName(target),
                  median(times), best(times));
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A single named target is forced before any mode runs, so --one and --growth use it too; "each"
  // is handled only at the end of the default mode.
  if (const char* name = std::getenv("KESTRUNE_BENCH_TARGET");
      name != nullptr && std::string(name) != "each") {
    const auto targets = bench_targets();
    if (!targets.empty()) hwy::SetSupportedTargetsForTest(targets.front());
  }
  // Prints width, height and compressed bytes on one line; exit status 1 on failure, so a caller
  // can time the whole process.
  if (argc == 4 && std::string(argv[1]) == "--one") {
    auto r = derive::compress_tier(argv[2], std::string(argv[3]), "standard");
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    std::printf("%u %u %llu\n", r->width, r->height,
                static_cast<unsigned long long>(r->compressed_bytes));
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "--growth") {
    // Sources are argv[3] up to, but not including, the last argument, which is the destination
    // folder.
    std::vector<std::string> sources(argv + 3, argv + argc - 1);
    return growth(std::stoi(argv[2]), sources, argv[argc - 1]);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: derive_bench SOURCE.jpg DEST_DIR [RUNS]\n");
    return 2;
  }
  const std::string src = argv[1];
  const std::string dest = std::string(argv[2]) + "/bench-derivative.jpg";
  // Seven timed runs unless RUNS is given.
  const int runs = argc > 3 ? std::stoi(argv[3]) : 7;

  std::vector<double> job;
  derive::CompressResult result;
  // One more run than requested, the first discarded as warm-up; any failure ends the program with
  // status 1, and result keeps the last run's output for the report.
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = Clock::now();
    auto r = derive::compress_tier(src, dest, "standard");
    const double t = seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    result = *r;
    if (i > 0) job.push_back(t);
  }

  std::vector<double> stage;
  // Times open, detect, plan and decode to the planned size, the same front half as job_steps;
  // every run counts, as the job loop has already warmed the caches.
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto file = codec::open_file(src);
    auto source = codec::detect_format(std::move(*file));
    auto decoder = std::move(*codec::make_decoder(*source));
    const auto o = decoder->orientation();
    auto d = decoder->dimensions();
    if (codec::swaps_sides(o)) std::swap(d.width, d.height);
    const auto planned = quality::plan_size(quality::QualityTier::standard, d.width, d.height);
    auto picture = decoder->decode(o, codec::fit_within(d, {planned.width, planned.height}));
    stage.push_back(seconds_since(start));
  }
  std::printf("stage  decode+resize median %.3f s\n", median(stage));

  std::vector<codec::Picture> pictures;
  const std::vector<Step> steps = job_steps(src, pictures);
  // Timed only when the job made a final shrink, i.e. job_steps returned a second picture.
  if (pictures.size() > 1) {
    std::vector<double> shrink;
    const codec::Picture& from = pictures[0];
    for (int i = 0; i < runs + 1; ++i) {
      // The copy is made before the clock starts because resize_to_fit consumes its input; only
      // the resize itself is timed.
      codec::Picture copy = codec::make_picture(from.width, from.height, codec::SampleType::u8, 3);
      std::copy(from.pixels.data(), from.pixels.data() + from.row_bytes() * from.height,
                copy.pixels.data());
      const auto start = Clock::now();
      const codec::Picture small =
          codec::resize_to_fit(std::move(copy), {pictures[1].width, pictures[1].height});
      if (i > 0) shrink.push_back(seconds_since(start));
    }
    std::printf("stage  final shrink %ux%u -> %ux%u median %.4f s\n", from.width, from.height,
                pictures[1].width, pictures[1].height, median(shrink));
  }
  // The source is read into memory once so that file reading stays out of the floor.
  auto bytes = util::read_file(src);
  tjhandle decompress = tjInitDecompress();
  tjhandle compress = tjInitCompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  tjDecompressHeader3(decompress, data, bytes->size(), &w, &h, &sub, &cs);
  std::vector<unsigned char> full(static_cast<std::size_t>(w) * h * 3);
  // Sized for TurboJPEG's worst case at the source's dimensions with 4:2:0 subsampling;
  // TJFLAG_NOREALLOC makes each encode write into this buffer instead of allocating.
  std::vector<unsigned char> out(tjBufSize(w, h, TJSAMP_420));
  std::vector<double> floor;
  std::vector<double> decode_only;
  for (int i = 0; i < runs + 1; ++i) {
    const auto start = Clock::now();
    // Decodes the whole source at full size with a pitch of 0 (tightly packed rows), timed
    // separately as decode_only.
    tjDecompress2(decompress, data, bytes->size(), full.data(), w, 0, h, TJPF_RGB, 0);
    const double decoded = seconds_since(start);
    for (std::size_t s = 0; s < steps.size(); ++s) {
      // The condition is true only for the last step: with a shrink the last step encodes
      // pictures[1], every other step pictures[0]. With four steps and a shrink, steps 0 to 2 use
      // the full picture and step 3 the small one.
      const codec::Picture& p =
          pictures[std::min(s, steps.size() - 1) == steps.size() - 1 && pictures.size() > 1 ? 1
                                                                                            : 0];
      unsigned char* o = out.data();
      // Reset before every encode because tjCompress2 writes the produced length back through it.
      unsigned long size = out.size();
      tjCompress2(compress, p.pixels.data(), static_cast<int>(p.width), 0,
                  static_cast<int>(p.height), TJPF_RGB, &o, &size, TJSAMP_420, steps[s].quality,
                  TJFLAG_NOREALLOC);
    }
    if (i > 0) {
      floor.push_back(seconds_since(start));
      decode_only.push_back(decoded);
    }
  }
  tjDestroy(decompress);
  tjDestroy(compress);

  std::printf("source %s: %dx%d, %zu bytes\n", src.c_str(), w, h, bytes->size());
  std::printf("encodes:");
  for (const auto& s : steps) std::printf(" %ux%u@q%d", s.size.width, s.size.height, s.quality);
  std::printf("\n");
  std::printf("job    median %.3f s, best %.3f s  -> %u x %u, %llu bytes\n", median(job), best(job),
              result.width, result.height,
              static_cast<unsigned long long>(result.compressed_bytes));
  std::printf("floor  median %.3f s, best %.3f s  (TurboJPEG decode %.3f s + %zu encodes)\n",
              median(floor), best(floor), median(decode_only), steps.size());
  // Above 1.00 the job costs more than the decode and encodes alone.
  std::printf("ratio  job / floor = %.2f (medians), %.2f (best runs)\n",
              median(job) / median(floor), best(job) / best(floor));
  // Per-target timings come after the main report, so they cannot affect the figures above.
  if (const char* name = std::getenv("KESTRUNE_BENCH_TARGET");
      name != nullptr && std::string(name) == "each") {
    job_per_target(src, dest, runs);
  }
  return 0;
}
