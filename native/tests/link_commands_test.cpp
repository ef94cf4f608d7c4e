// The link commands through the command table on real folders: refusals in their order, the
// overlap rules, field updates, removal with the ledger, and overlapping writers that must
// lose nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "folders/ledger.h"
#include "folders/links.h"
#include "folders/scope.h"
#include "support/test_support.h"
#include "util/fd.h"

namespace kestrune::links {
namespace {

using testing::CommandFixture;
using testing::TempDir;
using util::Json;
using namespace std::chrono_literals;

// Builds a link record as the store holds it: the id derived by link_id from the path, event "ev"
// by default and an empty title.
FolderLink stored(std::string path, std::string title = "", std::string event = "ev") {
  FolderLink link;
  link.id = link_id(path);
  link.path = std::move(path);
  link.event_id = std::move(event);
  link.event_title = std::move(title);
  return link;
}

// Reads a successful answer as JSON. Calling value() on a failed answer throws, which fails the
// test.
Json parse(const CommandAnswer& answer) { return Json::parse(answer.value()); }

// Polls done every 10 ms until it holds, and answers false once limit (15 s by default) has
// passed. The tests use it to wait on work running in other threads.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The names beside the store that hold a damaged store's old text.
std::vector<std::string> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::string> texts;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Only the prefix is matched; the suffix after it is not checked.
    if (e.path().filename().string().starts_with("folders.json.unreadable-")) {
      texts.push_back(testing::read_file(e.path()));
    }
  }
  return texts;
}

// nullopt means the path may be added. An equal path, trailing slash aside, is "already watched"
// and quotes the event title, or the event id when the title is empty. A path inside a stored one,
// or holding one, overlaps, and the message quotes the stored form. Comparison is by whole
// components ("/Shoots/AB" is free) and case-sensitive. ".." is not resolved, '\\' and '/' count
// alike, the root overlaps everything, and the first matching link decides.
TEST(CheckAddable, OverlapRules) {
  const std::string already = "This folder is already watched — it uploads to \"";
  const std::string tail_already = "\". One folder feeds one event.";
  auto overlaps = [](const std::string& p) {
    return "This folder overlaps \"" + p +
           "\", which is already watched. Nested folders would upload every photo twice.";
  };
  struct Case {
    std::vector<FolderLink> links;
    std::string path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{stored("/Shoots/A", "Wedding")}, "/Shoots/A/", already + "Wedding" + tail_already},
      {{stored("/Shoots/A", "", "ev-7")}, "/Shoots/A", already + "ev-7" + tail_already},
      {{stored("/Shoots/A", "Wedding")}, "/Shoots/A/Day1", overlaps("/Shoots/A")},
      {{stored("/Shoots/A/", "Wedding")}, "/Shoots", overlaps("/Shoots/A/")},  // stored form
      {{stored("/Shoots/A")}, "/Shoots/AB", std::nullopt},
      {{stored("/Shoots/A")}, "/shoots/a", std::nullopt},
      {{stored("/Shoots/A")}, "/Shoots/A/../B", overlaps("/Shoots/A")},  // no resolving
      {{stored("/Shoots/A")}, "/", overlaps("/Shoots/A")},
      {{stored("/")}, "/Anything", overlaps("/")},
      {{stored("/", "Root")}, "/", already + "Root" + tail_already},
      {{stored("/X", "x"), stored("/X/Y", "y")}, "/X/Y", overlaps("/X")},  // first link decides
      {{stored("C:\\Shoots")}, "C:/Shoots/Day1", overlaps("C:\\Shoots")},
      {{}, "/anything", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_addable(c.links, c.path), c.expected) << c.path;
  }
}

// The folder is checked before the event: a missing path or a file is "folder not found" even with
// a blank event. An event id made only of spaces, tabs, no-break or ideographic spaces counts as
// blank. No refusal creates folders.json.
TEST(AddLink, RefusalsComeInOrderAndLeaveTheStore) {
  CommandFixture f;
  TempDir shoots;
  testing::write_file(shoots / "file.jpg", "x");
  auto add = [&](const std::string& path, const std::string& event) {
    return f.call(
        "add_link",
        Json{{"path", path}, {"eventId", event}, {"eventTitle", "T"}, {"quality", "standard"}});
  };
  const std::string missing = (shoots / "missing").string();
  EXPECT_EQ(add(missing, " ").error(), "folder not found: " + missing);  // folder first
  EXPECT_EQ(add((shoots / "file.jpg").string(), "e").error(),
            "folder not found: " + (shoots / "file.jpg").string());
  EXPECT_EQ(add(shoots.path().string(), "   ").error(), "pick an event for this folder");
  EXPECT_EQ(add(shoots.path().string(), "\t\u00a0\u3000").error(), "pick an event for this folder");
  EXPECT_FALSE(std::filesystem::exists(f.config / "folders.json"));

  // A symbolic link to a folder is a folder.
  std::filesystem::create_directory(shoots / "real");
  // A symbolic link to a folder passes the folder check.
  std::filesystem::create_directory_symlink(shoots / "real", shoots / "via");
  EXPECT_TRUE(add((shoots / "via").string(), "e"));
}

// A new link keeps its path, event id and title exactly as given; blank checks only decide
// refusal. "max" is stored as "maximum", and an unknown quality falls back to "standard". Links
// are appended in order. Each starts active, with nothing uploaded, no sync time and a bookmark
// string.
TEST(AddLink, NewLinkIsAppendedWithDefaultsAndABookmark) {
  CommandFixture f;
  TempDir shoots;
  std::filesystem::create_directories(shoots / "A");
  std::filesystem::create_directories(shoots / "B");
  const std::string a = (shoots / "A").string() + "/";
  ASSERT_TRUE(
      f.call("add_link",
             Json{{"path", a}, {"eventId", " 42 "}, {"eventTitle", " Ana "}, {"quality", "max"}}));
  auto b = f.call("add_link", Json{{"path", (shoots / "B").string()},
                                   {"eventId", "e"},
                                   {"eventTitle", ""},
                                   {"quality", "nonsense"}});
  ASSERT_TRUE(b) << b.error();

  auto list = parse(f.call("list_links", Json::object()));
  ASSERT_EQ(list.size(), 2u);
  const Json& first = list[0];
  EXPECT_EQ(first["id"], link_id(a));
  EXPECT_EQ(first["path"], a);  // as given, not normalised
  EXPECT_EQ(first["event_id"], " 42 ");
  EXPECT_EQ(first["event_title"], " Ana ");
  EXPECT_EQ(first["quality"], "maximum");
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(first["file_originals"], false);
  EXPECT_EQ(first["uploaded"], 0);
  EXPECT_TRUE(first["last_sync_ms"].is_null());
  EXPECT_TRUE(first["bookmark"].is_string());
  EXPECT_EQ(list[1]["quality"], "standard");
  // add_link answers the same record that list_links shows afterwards.
  EXPECT_EQ(parse(b), list[1]);  // the answer is the stored record
}

TEST(UpdateLink, FieldsCounterAndSyncTime) {
  CommandFixture f;
  TempDir shoots;
  const std::string path = shoots.path().string();
  ASSERT_TRUE(
      f.call("add_link",
             Json{{"path", path}, {"eventId", "e"}, {"eventTitle", "T"}, {"quality", "standard"}}));
  const std::string id = link_id(path);
  const Json before = parse(f.call("list_links", Json::object()))[0];

  // touchSync false changes nothing but still answers the link.
  EXPECT_EQ(parse(f.call("update_link", Json{{"id", id}, {"touchSync", false}})), before);

  // t0 is taken before the call, so the stored time must be at or after it. last_sync_ms is the
  // only field that may change.
  const auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Json synced = parse(f.call("update_link", Json{{"id", id}, {"touchSync", true}}));
  EXPECT_GE(synced["last_sync_ms"].get<std::int64_t>(), t0);
  Json only_time = synced;
  only_time["last_sync_ms"] = nullptr;
  EXPECT_EQ(only_time, before);

  // update_link accepts an empty event id, unlike add_link's check. Without touchSync the sync
  // time stays as it was.
  Json changed = parse(f.call("update_link", Json{{"id", id},
                                                  {"active", false},
                                                  {"quality", "hi_res"},
                                                  {"eventId", ""},
                                                  {"eventTitle", "New"},
                                                  {"fileOriginals", true},
                                                  {"addUploaded", 1}}));
  EXPECT_EQ(changed["active"], false);
  EXPECT_EQ(changed["quality"], "high_resolution");
  EXPECT_EQ(changed["event_id"], "");
  EXPECT_EQ(changed["event_title"], "New");
  EXPECT_EQ(changed["file_originals"], true);
  EXPECT_EQ(changed["last_sync_ms"], synced["last_sync_ms"]);
  EXPECT_EQ(parse(f.call("update_link", Json{{"id", id}, {"addUploaded", 1}}))["uploaded"], 2);
  // The counter is 2 here; adding 2^64-1 would wrap to 1. It stays at the largest value instead,
  // and the stored record agrees.
  Json top =
      parse(f.call("update_link", Json{{"id", id}, {"addUploaded", 18446744073709551615ull}}));
  EXPECT_EQ(top["uploaded"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(parse(f.call("list_links", Json::object()))[0], top);

  EXPECT_EQ(f.call("update_link", Json{{"id", "nope"}}).error(), "no watched folder nope");
}

// An unknown id, even one that would name folders.json if used as a path, is not an error. It
// answers null and leaves the store byte for byte. Removing A deletes A's ledger and keeps B's
// link and ledger.
TEST(RemoveLink, DropsTheLinkAndItsLedgerOnly) {
  CommandFixture f;
  TempDir shoots;
  std::filesystem::create_directories(shoots / "A");
  std::filesystem::create_directories(shoots / "B");
  for (const char* name : {"A", "B"}) {
    ASSERT_TRUE(f.call("add_link", Json{{"path", (shoots / name).string()},
                                        {"eventId", "e"},
                                        {"eventTitle", ""},
                                        {"quality", ""}}));
  }
  const std::string a = link_id((shoots / "A").string());
  const std::string b = link_id((shoots / "B").string());
  for (const auto& id : {a, b}) {
    ASSERT_TRUE(
        f.call("ledger_mark", Json{{"linkId", id}, {"entries", {{"x.jpg", 1, 2, "uploaded"}}}}));
  }
  // A file the id "../folders" would name if it were used as a path.
  const std::string before = testing::read_file(f.config / "folders.json");
  EXPECT_EQ(f.call("remove_link", Json{{"id", "../folders"}}).value(), "null");
  EXPECT_EQ(testing::read_file(f.config / "folders.json"), before);
  EXPECT_EQ(f.call("remove_link", Json{{"id", "unknown"}}).value(), "null");
  EXPECT_EQ(testing::read_file(f.config / "folders.json"), before);

  EXPECT_EQ(f.call("remove_link", Json{{"id", a}}).value(), "null");
  auto list = parse(f.call("list_links", Json::object()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_FALSE(std::filesystem::exists(ledger::ledger_path(f.config.path(), a)));
  EXPECT_TRUE(std::filesystem::exists(ledger::ledger_path(f.config.path(), b)));
}

// A store that cannot be parsed (a half-written file, a passing read fault) stays exactly where
// it is unless a save really replaces it; only then is its old text kept aside.
TEST(LinkCommands, DamagedStoreIsSetAsideOnlyByASave) {
  // The text stops mid-record, so it cannot be parsed.
  const std::string damaged = "[{\"id\": \"0123456789ab\", \"path\": \"/Shoots/A\", \"event";
  TempDir shoots;
  struct Case {
    std::string name;
    std::function<void(CommandFixture&)> run;
    bool saves;
  };
  const Case cases[] = {
      {"rehydrate",
       [](CommandFixture& f) { EXPECT_TRUE(scope::rehydrate(f.app, f.scope).empty()); }, false},
      {"update_link",
       [](CommandFixture& f) {
         EXPECT_EQ(f.call("update_link", Json{{"id", "0123456789ab"}, {"active", false}}),
                   CommandAnswer(std::unexpected(std::string("no watched folder 0123456789ab"))));
       },
       false},
      {"scope_regrant",
       [&](CommandFixture& f) {
         EXPECT_EQ(
             f.call("scope_regrant",
                    Json{{"linkId", "0123456789ab"}, {"path", shoots.path().string()}}),
             CommandAnswer(std::unexpected(std::string("no such watched folder: 0123456789ab"))));
       },
       false},
      {"add_link",
       [&](CommandFixture& f) {
         EXPECT_TRUE(f.call("add_link", Json{{"path", shoots.path().string()},
                                             {"eventId", "e"},
                                             {"eventTitle", ""},
                                             {"quality", ""}}));
       },
       true},
  };
  // Each case gets a fresh fixture holding the damaged store, which reads as empty. rehydrate
  // finds no links, and update_link and scope_regrant find no such id; none of them writes.
  // add_link saves: the old text is kept aside once, and the new store holds only the added link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture f;
    testing::write_file(f.config / "folders.json", damaged);
    c.run(f);
    if (c.saves) {
      EXPECT_EQ(kept_aside(f.config.path()), std::vector<std::string>{damaged});
      EXPECT_EQ(load_from(f.config.path()).size(), 1u);
    } else {
      EXPECT_EQ(testing::read_file(f.config / "folders.json"), damaged);
      EXPECT_TRUE(kept_aside(f.config.path()).empty());
    }
  }
}

// `remove_link` deletes the ledger only after releasing the store's lock: while a change of that
// ledger is under way, the removal waits for it and the store stays free for other writers.
TEST(RemoveLink, WaitsForTheLedgerWithoutHoldingTheStore) {
  CommandFixture f;
  TempDir shoots;
  const std::string id = link_id(shoots.path().string());
  ASSERT_TRUE(f.call("add_link", Json{{"path", shoots.path().string()},
                                      {"eventId", "e"},
                                      {"eventTitle", ""},
                                      {"quality", ""}}));
  ASSERT_TRUE(f.call("ledger_mark", Json{{"linkId", id}, {"entries", {{"a.jpg", 1, 2, "x"}}}}));

  // A ledger change that stalls inside the ledger's lock: its temporary file is a pipe that
  // nobody drains, and its rows outgrow the pipe's buffer.
  const auto temp = f.config / "ledger" / (id + ".json.tmp");
  // The temporary file becomes a named pipe. Opening its read end non-blocking returns at once and
  // gives the writer a reader.
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  util::Fd pipe(::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(pipe.get(), 0);
  // capacity is the pipe's buffer size in bytes. Each row adds about 60 bytes of text, so rows
  // worth four times the capacity cannot fit and the writer stalls.
  const int capacity = ::fcntl(pipe.get(), F_GETPIPE_SZ);
  Json rows = Json::array();
  for (int i = 0; i * 60 < 4 * capacity; ++i) {
    rows.push_back({fmt::format("Day 1/IMG_{:06}.jpg", i), i, i, "uploaded"});
  }
  auto marking = std::async(std::launch::async, [&] {
    return f.call("ledger_mark", Json{{"linkId", id}, {"entries", rows}});
  });
  // Declared before drain, so it is destroyed after it. drain's destructor first lets the ledger
  // change end; only then does this future's destructor wait for a removal that no longer blocks.
  std::future<CommandAnswer> removing;
  // Drains the pipe until the ledger change has ended (its commit fails on a pipe); also on
  // the way out of a failed assertion, so that no task is left waiting.
  struct Drain {
    int fd;
    std::future<CommandAnswer>& marking;
    // Reads and discards the pipe's contents until marking is ready, checking every millisecond.
    void operator()() const {
      char buffer[65536];
      while (marking.wait_for(1ms) != std::future_status::ready) {
        (void)::read(fd, buffer, sizeof buffer);
      }
    }
    ~Drain() { (*this)(); }
  } drain{pipe.get(), marking};
  // A full pipe means the writer is stuck mid-save inside the ledger's lock.
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    return ::ioctl(pipe.get(), FIONREAD, &queued) == 0 && queued >= capacity;
  }));

  removing = std::async(std::launch::async, [&] {
    return f.call("remove_link", Json{{"id", id}});
  });
  // The link leaves the store while the ledger change is still running.
  ASSERT_TRUE(eventually([&] { return load_from(f.config.path()).empty(); }));
  // Tries the store's mutex for up to 5 s. A removal that held the mutex while waiting on the
  // ledger would keep it locked.
  const bool store_free = eventually(
      [] {
        if (!store_mutex().try_lock()) return false;
        store_mutex().unlock();
        return true;
      },
      5s);
  EXPECT_TRUE(store_free) << "remove_link holds the store's lock while it waits for the ledger";
  // The removal itself is still blocked on the ledger.
  EXPECT_EQ(removing.wait_for(0s), std::future_status::timeout);

  // Draining lets the stalled change reach its commit, which fails on a pipe. The removal then
  // deletes the ledger and answers null.
  drain();
  EXPECT_EQ(removing.get(), CommandAnswer(std::string("null")));
  EXPECT_FALSE(std::filesystem::exists(ledger::ledger_path(f.config.path(), id)));
}

TEST(LinkCommands, FailedSaveLeavesTheStore) {
  CommandFixture f;
  TempDir shoots;
  ASSERT_TRUE(f.call("add_link", Json{{"path", shoots.path().string()},
                                      {"eventId", "e"},
                                      {"eventTitle", ""},
                                      {"quality", ""}}));
  const std::string before = testing::read_file(f.config / "folders.json");
  // A directory at folders.json.tmp makes writing the new store fail. The error names that
  // temporary path, and folders.json keeps its former text.
  std::filesystem::create_directory(f.config / "folders.json.tmp");  // the write cannot happen
  auto answer =
      f.call("update_link", Json{{"id", link_id(shoots.path().string())}, {"active", false}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "write " + (f.config / "folders.json.tmp").string() + ": Is a directory");
  EXPECT_EQ(testing::read_file(f.config / "folders.json"), before);
}

// The upload engine's counter, a pause and the ledger's rows all arrive at once: 50 overlapping
// calls of each kind, through the pool as the page sends them, lose nothing.
TEST(LinkCommands, OverlappingUpdatesAndMarksLoseNothing) {
  CommandFixture f;
  TempDir shoots;
  const std::string path = shoots.path().string();
  ASSERT_TRUE(f.call("add_link",
                     Json{{"path", path}, {"eventId", "e"}, {"eventTitle", ""}, {"quality", ""}}));
  const std::string id = link_id(path);
  constexpr int kCalls = 50;
  // There is one promise per call: even slots for update_link, odd slots for ledger_mark. The test
  // waits on all 100 before reading any state, so the captured vector outlives every callback.
  std::vector<std::promise<CommandAnswer>> answers(2 * kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Calls go to the pool without waiting, so updates and marks overlap.
    dispatch_command(f.ctx, "update_link",
                     Json{{"id", id}, {"addUploaded", 1}, {"touchSync", true}},
                     [&answers, i](CommandAnswer a) { answers[2 * i].set_value(std::move(a)); });
    Json rows = Json::array();
    for (int r = 0; r < 3; ++r)
      rows.push_back(
          {"f" + std::to_string(i) + "_" + std::to_string(r) + ".jpg", i, r, "uploaded"});
    dispatch_command(
        f.ctx, "ledger_mark", Json{{"linkId", id}, {"entries", rows}},
        [&answers, i](CommandAnswer a) { answers[2 * i + 1].set_value(std::move(a)); });
  }
  for (auto& a : answers) {
    auto answer = a.get_future().get();
    EXPECT_TRUE(answer) << answer.error();
  }
  auto list = parse(f.call("list_links", Json::object()));
  // All 50 increments of 1 must land; a lost read-modify-write would show as fewer.
  EXPECT_EQ(list[0]["uploaded"], kCalls);
  const auto ledger = ledger::load_from(f.config.path(), id);
  // Every call's rows have distinct names, giving 3 × 50 = 150 entries. f49_2 comes from i = 49
  // and r = 2, hence size 49 and mtime 2.
  EXPECT_EQ(ledger.size(), 3u * kCalls);
  EXPECT_EQ(ledger.at("f49_2.jpg"), (ledger::Entry{49, 2, "uploaded"}));
}

TEST(LinkCommands, ThroughTheHarness) {
  TempDir home;
  TempDir shoots;
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.path().string()};
  auto run = [&](const std::string& name, const Json& args) {
    // Each command runs in a fresh harness process with its own config home, so state passes
    // between calls only through files.
    return testing::run_process({testing::harness_path(), "invoke", name, args.dump()}, env);
  };
  const std::string path = shoots.path().string();
  const Json add = {{"path", path}, {"eventId", "e"}, {"eventTitle", "Gala"}, {"quality", "high"}};
  auto added = run("add_link", add);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const Json link = Json::parse(added.out);
  // "high" is stored as "high_resolution".
  EXPECT_EQ(link["quality"], "high_resolution");
  EXPECT_EQ(Json::parse(run("list_links", Json::object()).out), Json::array({link}));

  auto again = run("add_link", add);
  // A second add of the same path fails with exit code 1 and the refusal on stderr.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(
      again.err,
      "This folder is already watched — it uploads to \"Gala\". One folder feeds one event.\n");

  testing::write_file(shoots / "IMG_1.JPG", "photo");
  // move_ingested with outcome "duplicate" moves the photo into a Kestrune-duplicate folder beside
  // it. It answers the new path as a JSON string.
  auto moved =
      run("move_ingested", {{"path", (shoots / "IMG_1.JPG").string()}, {"outcome", "duplicate"}});
  EXPECT_EQ(moved.out, Json((shoots / "Kestrune-duplicate" / "IMG_1.JPG").string()).dump() + "\n")
      << moved.err;
  EXPECT_EQ(run("remove_link", {{"id", link["id"]}}).out, "null\n");
  EXPECT_EQ(run("list_links", Json::object()).out, "[]\n");
}

}  // namespace
}  // namespace kestrune::links
