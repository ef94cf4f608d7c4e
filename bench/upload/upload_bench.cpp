// upload_files against the stand-in event service on 127.0.0.1: the round of sign, PUT and
// complete for one 600 KB file, how much of it is connection set-up (three new connections per
// file), and 100 files of 600 KB in one call.
//
//   upload_bench PATH-TO-kestrune-devservice
#include <curl/curl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "support/devservice.h"
#include "uploader/uploader.h"
#include "util/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace up = kestrune::uploader;

// 614,400 bytes per file.
constexpr std::size_t kFileBytes = 600 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Unlike the other benches' median, an even count averages the two middle values: 60 rounds
// average sorted indices 29 and 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Returning size times count tells curl every byte was taken, so response bodies are dropped.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One small GET: with a fresh handle each time (a new connection), or over `reused`.
double get_ms(const std::string& url, CURL* reused, double* connect_ms) {
  // With reused null a new handle, and so a new connection, is made and cleaned up after; a reused
  // handle keeps its connection between calls. Only the perform is timed.
  CURL* h = reused != nullptr ? reused : curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  const auto start = Clock::now();
  curl_easy_perform(h);
  const double took = ms_since(start);
  if (connect_ms != nullptr) {
    curl_off_t connect_us = 0;
    // CURLINFO_CONNECT_TIME_T reports microseconds, converted here to milliseconds.
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
    *connect_ms = static_cast<double>(connect_us) / 1000.0;
  }
  if (reused == nullptr) curl_easy_cleanup(h);
  return took;
}

// Produces upload files of random bytes from a generator seeded with 42, so each run makes the
// same contents; next numbers them f00000, f00001 and so on.
struct Files {
  std::filesystem::path dir;
  std::mt19937_64 random{42};
  int next = 0;

  up::UpFile make() {
    std::string bytes(kFileBytes, '\0');
    // Fills 8 bytes per draw; 614,400 is a multiple of 8, so every byte is filled.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto value = random();
      std::memcpy(bytes.data() + i, &value, 8);
    }
    const std::string id = fmt::format("f{:05}", next++);
    const auto path = dir / (id + ".jpg");
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file record carries the SHA-256 of the bytes written and their length.
    return up::UpFile{
        id,           path.string(), id + ".jpg", "image/jpeg", kestrune::util::sha256_hex(bytes),
        bytes.size(), std::nullopt,  "standard"};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: upload_bench PATH-TO-kestrune-devservice\n");
    return 2;
  }
  std::string scratch = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  const std::filesystem::path root(scratch);
  std::filesystem::create_directories(root / "files");
  int status = 0;
  {
    kestrune::testing::DevService service(argv[1], root / "service");
    const std::string base = service.base();
    if (!up::otp_request(base, "bench@example.com")) return 1;
    // Waits up to ten seconds for the service to print the code; the code is taken as the last
    // word of that line.
    const std::string line = service.wait_line("one-time code for ", std::chrono::seconds(10));
    auto login = up::otp_verify(base, "bench@example.com", line.substr(line.rfind(' ') + 1));
    if (!login) return 1;
    const std::string token = login->token;
    auto event = up::create_event(base, token, "Bench", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
    auto session = up::create_session(base, token, event->id, 0, 0);
    if (!event || !session) return 1;

    Files files{root / "files"};
    // One file per call, as on the watched-folder road.
    constexpr int kRounds = 60;
    std::vector<double> one;
    // 65 rounds of one new file each; any failed or unexpected result ends the program with status
    // 1.
    for (int i = 0; i < kRounds + 5; ++i) {
      const up::UpFile f = files.make();
      const auto start = Clock::now();
      auto results = up::upload_files(base, token, event->id, *session, {f});
      const double took = ms_since(start);
      if (!results || results->size() != 1 || (*results)[0].status != "uploaded") {
        fmt::print(stderr, "upload failed: {}\n", results ? "bad result" : results.error());
        return 1;
      }
      if (i >= 5) one.push_back(took);  // the first rounds warm caches
    }

    // Connection set-up: a small GET with a new client each time against one kept connection.
    const std::string ping = base + "/__control/otp?identifier=x";
    std::vector<double> fresh, kept, connect;
    CURL* reused = curl_easy_init();
    // Fresh and kept requests alternate in 200 pairs so both see the same conditions.
    for (int i = 0; i < 200; ++i) {
      double c = 0;
      fresh.push_back(get_ms(ping, nullptr, &c));
      connect.push_back(c);
      kept.push_back(get_ms(ping, reused, nullptr));
    }
    curl_easy_cleanup(reused);
    // Difference of medians, clamped at zero so noise cannot give a negative set-up cost.
    const double setup = std::max(0.0, median(fresh) - median(kept));

    // 100 files in one call, as in the batch view.
    std::vector<up::UpFile> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(files.make());
    const auto start = Clock::now();
    auto results = up::upload_files(base, token, event->id, *session, batch);
    const double batch_ms = ms_since(start);
    const auto uploaded =
        results ? std::count_if(results->begin(), results->end(),
                                [](const up::UpResult& r) { return r.status == "uploaded"; })
                : 0;
    // Fewer than 100 uploads sets exit status 1, but the figures are still printed.
    if (uploaded != 100) status = 1;

    const double per_file = median(one);
    fmt::print("upload_files, one 600 KB file per call ({} calls, 127.0.0.1)\n", kRounds);
    fmt::print("  median per file:            {:.2f} ms   (min {:.2f}, max {:.2f})\n", per_file,
               *std::min_element(one.begin(), one.end()),
               *std::max_element(one.begin(), one.end()));
    fmt::print(
        "  new connection (median):    {:.3f} ms extra per request (fresh {:.3f} vs kept "
        "{:.3f} ms; TCP connect {:.3f} ms)\n",
        setup, median(fresh), median(kept), median(connect));
    // Three connections per file: with set-up 0.1 ms and a 6 ms round, 0.3 ms is 5% of the round.
    fmt::print("  connection set-up per file: {:.3f} ms = {:.1f}% of the round (3 connections)\n",
               3 * setup, per_file > 0 ? 300 * setup / per_file : 0.0);
    fmt::print("upload_files, 100 files of 600 KB in one call\n");
    fmt::print("  total {:.1f} ms, {:.2f} ms per file, {} uploaded\n", batch_ms, batch_ms / 100,
               uploaded);
  }
  // Runs after the service's scope has closed, removing the files and the service folder together.
  std::filesystem::remove_all(root);
  return status;
}
