// The rename journal: its names and texts (one folder, names inside it, nothing else), and the
// recovery of hand-made journals over real folders: what it moves, what it leaves, when the
// journal goes, and that a journal it cannot use is put aside once.
#include "filetools/rename_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/test_support.h"

namespace kestrune::rename {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Contents = std::map<std::string, std::string>;

Contents contents(const fs::path& dir) {
  Contents out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    out[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                   : read_file(entry.path());
  }
  return out;
}

TEST(RenameJournalNames, JournalsAndTheirTemporaryFilesOnly) {
  struct Case {
    std::string name;
    pid_t owner;  // 0: not a journal
    bool temporary;
  };
  const Case cases[] = {
      {"123-0.json", 123, false},
      {"123-45.json.tmp", 123, true},
      {"7-4294967296.json", 7, false},
      {"123-0.json.unusable", 0, false},
      {"123-0.json.tmp.unusable", 0, false},
      {"123-0.JSON", 0, false},
      {"123-0.json~", 0, false},
      {"123.json", 0, false},
      {"123-.json", 0, false},
      {"-0.json", 0, false},
      {"-1-0.json", 0, false},
      {"0-1.json", 0, false},
      {"a-1.json", 0, false},
      {"12-x.json", 0, false},
      {"12-+1.json", 0, false},
      {"99999999999-0.json", 0, false},
      {".json", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    const auto name = parse_journal_name(c.name);
    EXPECT_EQ(name ? name->owner : 0, c.owner) << c.name;
    if (name) {
      EXPECT_EQ(name->temporary, c.temporary) << c.name;
    }
  }
}

std::string current(std::string_view folder, std::string_view from, std::string_view to,
                    std::string_view rest = R"("size":5,"mtime_sec":1700000000,"mtime_nsec":0)") {
  return fmt::format(R"({{"folder":{},"phase":"stage","entries":[{{"from":{},"to":{},{}}}]}})",
                     folder, from, to, rest);
}
std::string earlier(std::string_view from, std::string_view to, std::string_view temp) {
  return fmt::format(R"({{"entries":[{{"from":{},"to":{},"temp":{},"dev":1,"ino":2}}]}})", from, to,
                     temp);
}

TEST(RenameJournalTexts, OneFolderAndNamesInsideItOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::string folder;  // empty: refused
  };
  const Case cases[] = {
      {"the current form", current(R"("/cards/A/DCIM")", R"("a.jpg")", R"("b.jpg")"),
       "/cards/A/DCIM"},
      {"the root", current(R"("/")", R"("a.jpg")", R"("b.jpg")"), "/"},
      {"other keys", R"({"x":1,"folder":"/f","phase":"finalize","entries":[]})", "/f"},
      {"a name going up", current(R"("/f")", R"("../a.jpg")", R"("b.jpg")"), ""},
      {"a new name going up", current(R"("/f")", R"("a.jpg")", R"("../../etc/b.jpg")"), ""},
      {"\"..\" as a name", current(R"("/f")", R"("..")", R"("b.jpg")"), ""},
      {"\".\" as a name", current(R"("/f")", R"("a.jpg")", R"(".")"), ""},
      {"an empty name", current(R"("/f")", R"("")", R"("b.jpg")"), ""},
      {"an absolute name", current(R"("/f")", R"("a.jpg")", R"("/etc/passwd")"), ""},
      {"a name in a sub-folder", current(R"("/f")", R"("sub/a.jpg")", R"("b.jpg")"), ""},
      {"a NUL in a name", current(R"("/f")", R"("a\u0000.jpg")", R"("b.jpg")"), ""},
      {"a relative folder", current(R"("shoot")", R"("a.jpg")", R"("b.jpg")"), ""},
      {"an empty folder", current(R"("")", R"("a.jpg")", R"("b.jpg")"), ""},
      {"a NUL in the folder", current(R"("/f\u0000/x")", R"("a.jpg")", R"("b.jpg")"), ""},
      {"a folder that is no text", current("7", R"("a.jpg")", R"("b.jpg")"), ""},
      {"an unknown phase", R"({"folder":"/f","phase":"done","entries":[]})", ""},
      {"no phase", R"({"folder":"/f","entries":[]})", ""},
      {"a negative size",
       current(R"("/f")", R"("a")", R"("b")", R"("size":-1,"mtime_sec":0,"mtime_nsec":0)"), ""},
      {"a fraction",
       current(R"("/f")", R"("a")", R"("b")", R"("size":1.5,"mtime_sec":0,"mtime_nsec":0)"), ""},
      {"a time before 1970",
       current(R"("/f")", R"("a")", R"("b")", R"("size":1,"mtime_sec":-5,"mtime_nsec":0)"), "/f"},
      {"nanoseconds past a second",
       current(R"("/f")", R"("a")", R"("b")", R"("size":1,"mtime_sec":0,"mtime_nsec":1000000000)"),
       ""},
      {"seconds past 64 bits",
       current(R"("/f")", R"("a")", R"("b")",
               R"("size":1,"mtime_sec":9223372036854775808,"mtime_nsec":0)"),
       ""},
      {"no stamp", current(R"("/f")", R"("a")", R"("b")", R"("size":1)"), ""},
      {"a key twice", R"({"folder":"/f","folder":"/g","phase":"stage","entries":[]})", ""},
      {"entries not a list", R"({"folder":"/f","phase":"stage","entries":{}})", ""},
      {"not JSON", "{\"folder\":", ""},
      {"the earlier form", earlier(R"("/f/a.jpg")", R"("/f/b.jpg")", R"("/f/b.jpg.krune_tmp_0")"),
       "/f"},
      {"the earlier form in the root",
       earlier(R"("/a.jpg")", R"("/b.jpg")", R"("/b.jpg.krune_tmp_0")"), "/"},
      {"earlier: a new name elsewhere",
       earlier(R"("/f/a.jpg")", R"("/g/b.jpg")", R"("/g/b.jpg.krune_tmp_0")"), ""},
      {"earlier: a new name up and back",
       earlier(R"("/f/a.jpg")", R"("/f/../f/b.jpg")", R"("/f/../f/b.jpg.krune_tmp_0")"), ""},
      {"earlier: a temporary name elsewhere",
       earlier(R"("/f/a.jpg")", R"("/f/b.jpg")", R"("/etc/passwd")"), ""},
      {"earlier: another entry's temporary name",
       earlier(R"("/f/a.jpg")", R"("/f/b.jpg")", R"("/f/b.jpg.krune_tmp_1")"), ""},
      {"earlier: relative paths", earlier(R"("a.jpg")", R"("b.jpg")", R"("b.jpg.krune_tmp_0")"),
       ""},
      {"earlier: entries in two folders",
       R"({"entries":[{"from":"/f/a","to":"/f/b","temp":"/f/b.krune_tmp_0","dev":1,"ino":2},)"
       R"({"from":"/g/a","to":"/g/b","temp":"/g/b.krune_tmp_1","dev":1,"ino":3}]})",
       ""},
  };
  for (const Case& c : cases) {
    const auto journal = parse_journal(c.text);
    EXPECT_EQ(journal ? journal->folder : "", c.folder) << c.what;
    if (!journal) continue;
    for (const JournalEntry& e : journal->entries) {
      EXPECT_TRUE(is_plain_name(e.from) && is_plain_name(e.to)) << c.what;
    }
    if (journal->phase != Phase::earlier) {
      EXPECT_EQ(parse_journal(encode_journal(*journal)), journal) << c.what;
    }
  }
}

// A hand-made journal in a configuration folder, as a killed run of an earlier process with this
// process's id leaves it.
struct Journaled {
  TempDir config;
  fs::path folder = config / std::string(kJournalFolder);
  fs::path path = folder / fmt::format("{}-900.json", ::getpid());

  void write(const std::string& text) {
    fs::create_directories(folder);
    write_file(path, text);
  }
  void write(const Journal& journal) { write(encode_journal(journal)); }
  [[nodiscard]] Contents left() const { return contents(folder); }
  void recover() const { recover_runs(config.path()); }
};

util::FileIdentity stamp_of(const fs::path& path) {
  return *util::identity_at(util::BaseFolder::working(), path, util::Links::not_followed);
}

void set_time(const fs::path& path, std::int64_t sec) {
  const struct timespec when[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0);
}

// A photo of a burst: every one has the same time.
void burst_photo(const fs::path& path, std::string_view bytes) {
  write_file(path, bytes);
  set_time(path, 1'700'000'000);
}

TEST(RenameJournalRecovery, JournalsThatNameFilesElsewhereAreSetAsideAndRenameNothing) {
  TempDir shoot;
  TempDir outside;
  write_file(outside / "victim.jpg", "someone's photo");
  write_file(outside / "other.jpg", "another photo");
  const auto victim = stamp_of(outside / "victim.jpg");
  const std::string out = outside.path().string();
  const std::string in = shoot.path().string();
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      // As the earlier recovery read it, this put victim.jpg under the name other2.jpg.
      {"an earlier journal with a file in another folder",
       fmt::format(
           R"({{"entries":[)"
           R"({{"from":"{0}/a.jpg","to":"{0}/b.jpg","temp":"{0}/b.jpg.krune_tmp_0","dev":1,"ino":1}},)"
           R"({{"from":"{1}/other2.jpg","to":"{1}/victim.jpg","temp":"{1}/victim.jpg.krune_tmp_1",)"
           R"("dev":{2},"ino":{3}}}]}})",
           in, out, victim.device, victim.inode)},
      {"a name that goes up and out",
       current(fmt::format(R"("{}")", in),
               fmt::format(R"("../{}/other2.jpg")", outside.path().filename().string()),
               fmt::format(R"("../{}/victim.jpg")", outside.path().filename().string()),
               fmt::format(R"("size":{},"mtime_sec":{},"mtime_nsec":{})", victim.size,
                           victim.mtime_sec, victim.mtime_nsec))},
      {"an absolute name",
       current(fmt::format(R"("{}")", in), fmt::format(R"("{}/other2.jpg")", out),
               fmt::format(R"("{}/victim.jpg")", out))},
  };
  for (const Case& c : cases) {
    Journaled j;
    j.write(c.text);
    j.recover();
    EXPECT_EQ(contents(outside.path()),
              (Contents{{"victim.jpg", "someone's photo"}, {"other.jpg", "another photo"}}))
        << c.what;
    // Kept aside once, as it was, and not read again.
    const std::string aside = j.path.filename().string() + std::string(kUnusableMark);
    EXPECT_EQ(j.left(), (Contents{{aside, c.text}})) << c.what;
    j.recover();
    EXPECT_EQ(j.left(), (Contents{{aside, c.text}})) << c.what;
  }
}

TEST(RenameJournalRecovery, LinksAreRenamedAsThemselvesAndNeverFollowed) {
  TempDir shoot;
  TempDir outside;
  write_file(outside / "secret.jpg", "not the run's");
  // Under the run's temporary name: a link to a file elsewhere that has the recorded stamp.
  fs::create_symlink(outside / "secret.jpg", shoot / "new.jpg.krune_tmp_0");
  Journaled j;
  j.write(Journal{shoot.path().string(),
                  Phase::stage,
                  {{"old.jpg", "new.jpg", stamp_of(outside / "secret.jpg")}}});
  j.recover();
  EXPECT_EQ(contents(outside.path()), (Contents{{"secret.jpg", "not the run's"}}));
  EXPECT_EQ(contents(shoot.path()),
            (Contents{{"new.jpg.krune_tmp_0", "-> " + (outside / "secret.jpg").string()}}));
  EXPECT_EQ(j.left().size(), 1u) << "a temporary name is still taken";

  // A journal that is itself a link: put aside as a link, what it points at left alone.
  Journaled linked;
  fs::create_directories(linked.folder);
  write_file(outside / "journal.json",
             encode_journal(Journal{outside.path().string(), Phase::stage, {}}));
  fs::create_symlink(outside / "journal.json", linked.path);
  linked.recover();
  EXPECT_TRUE(fs::exists(outside / "journal.json"));
  EXPECT_TRUE(fs::is_symlink(linked.folder / (linked.path.filename().string() + ".unusable")));
}

TEST(RenameJournalRecovery, OnlyTheRunsOwnFilesGoBackAndTheJournalGoesOnlyWhenAllAreHome) {
  TempDir shoot;
  // Two photos of one burst: same size, same time; only their names tell them apart.
  burst_photo(shoot / "b.jpg.krune_tmp_0", "AAAA");
  burst_photo(shoot / "a.jpg.krune_tmp_1", "BBBB");
  const auto stamp = stamp_of(shoot / "b.jpg.krune_tmp_0");
  // A swap of a.jpg and b.jpg killed after staging.
  const Journal swap{
      shoot.path().string(), Phase::stage, {{"a.jpg", "b.jpg", stamp}, {"b.jpg", "a.jpg", stamp}}};

  // A new file under an old name stays, and so does the journal.
  write_file(shoot / "a.jpg", "arrived since");
  Journaled j;
  j.write(swap);
  j.recover();
  EXPECT_EQ(
      contents(shoot.path()),
      (Contents{{"a.jpg", "arrived since"}, {"b.jpg", "BBBB"}, {"b.jpg.krune_tmp_0", "AAAA"}}))
      << "the staged file whose old name is free goes back";
  EXPECT_EQ(j.left().size(), 1u);

  // A file of another stamp under a temporary name is not the run's: it stays, the journal too.
  fs::remove(shoot / "a.jpg");
  write_file(shoot / "b.jpg.krune_tmp_0", "AAAA but longer");
  j.recover();
  EXPECT_EQ(contents(shoot.path()),
            (Contents{{"b.jpg", "BBBB"}, {"b.jpg.krune_tmp_0", "AAAA but longer"}}));
  EXPECT_EQ(j.left().size(), 1u);

  // With the run's own file back under that name, every file is home and the journal goes.
  burst_photo(shoot / "b.jpg.krune_tmp_0", "AAAA");
  j.recover();
  EXPECT_EQ(contents(shoot.path()), (Contents{{"a.jpg", "AAAA"}, {"b.jpg", "BBBB"}}));
  EXPECT_EQ(j.left(), Contents{});
}

TEST(RenameJournalRecovery, FinalizedFilesGoBackThroughTheirTemporaryNames) {
  TempDir shoot;
  // A shifted numbering 1 -> 2 -> 3 killed while finalizing: entry 0 took its new name, entry 1
  // is still staged. Same stamps throughout.
  burst_photo(shoot / "2.jpg", "one");
  burst_photo(shoot / "3.jpg.krune_tmp_1", "two");
  const auto stamp = stamp_of(shoot / "2.jpg");
  const Journal shift{shoot.path().string(),
                      Phase::finalize,
                      {{"1.jpg", "2.jpg", stamp}, {"2.jpg", "3.jpg", stamp}}};
  Journaled j;
  j.write(shift);
  j.recover();
  EXPECT_EQ(contents(shoot.path()), (Contents{{"1.jpg", "one"}, {"2.jpg", "two"}}));
  EXPECT_EQ(j.left(), Contents{});

  // Another card in the slot, with other photos under the same names: nothing moves, the journal
  // still says "finalize" and waits for the run's card.
  TempDir other;
  write_file(other / "2.jpg", "other card");
  Journaled waiting;
  const std::string text =
      encode_journal(Journal{other.path().string(), Phase::finalize, shift.entries});
  waiting.write(text);
  waiting.recover();
  EXPECT_EQ(contents(other.path()), (Contents{{"2.jpg", "other card"}}));
  EXPECT_EQ(waiting.left(), (Contents{{waiting.path.filename().string(), text}}));
}

TEST(RenameJournalRecovery, EarlierJournalsKnowTheirFilesByDeviceAndInode) {
  TempDir shoot;
  write_file(shoot / "b.jpg.krune_tmp_0", "photo");
  const auto id = stamp_of(shoot / "b.jpg.krune_tmp_0");
  const std::string d = shoot.path().string();
  const std::string text = fmt::format(
      R"({{"entries":[{{"from":"{0}/a.jpg","to":"{0}/b.jpg","temp":"{0}/b.jpg.krune_tmp_0","dev":{1},"ino":{2}}}]}})",
      d, id.device, id.inode);
  // A copy in its place has other numbers: it stays, and so does the journal.
  fs::rename(shoot / "b.jpg.krune_tmp_0", shoot / "kept");
  fs::copy_file(shoot / "kept", shoot / "b.jpg.krune_tmp_0");
  Journaled j;
  j.write(text);
  j.recover();
  EXPECT_EQ(contents(shoot.path()).count("b.jpg.krune_tmp_0"), 1u);
  EXPECT_EQ(j.left().size(), 1u);
  // The file itself goes back, and the journal with it.
  fs::remove(shoot / "b.jpg.krune_tmp_0");
  fs::rename(shoot / "kept", shoot / "b.jpg.krune_tmp_0");
  j.recover();
  EXPECT_EQ(contents(shoot.path()), (Contents{{"a.jpg", "photo"}}));
  EXPECT_EQ(j.left(), Contents{});
}

TEST(RenameJournalRecovery, AJournalWaitingForItsFolderIsNotReadAgainUntilSomethingChanges) {
  TempDir card;
  const fs::path gone = card / "DCIM";
  Journaled j;
  const std::string text = encode_journal(Journal{gone.string(), Phase::stage, {}});
  j.write(text);
  j.recover();
  EXPECT_EQ(j.left(), (Contents{{j.path.filename().string(), text}}));
  // The same bytes' worth of something that is no journal, with the same time: not read again.
  struct stat before {};
  ASSERT_EQ(::stat(j.path.c_str(), &before), 0);
  {
    const int fd = ::open(j.path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(text.size(), '#');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, j.path.c_str(), times, 0), 0);
  j.recover();
  EXPECT_EQ(j.left().count(j.path.filename().string()), 1u)
      << "read again while its folder is away";
  // The folder is back: read, found unusable, put aside.
  fs::create_directories(gone);
  j.recover();
  EXPECT_EQ(j.left(),
            (Contents{{j.path.filename().string() + ".unusable", std::string(text.size(), '#')}}));
}

}  // namespace
}  // namespace kestrune::rename
