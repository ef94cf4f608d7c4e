/*
 * Implements the shared test helpers: a self-removing temporary folder, small file helpers, an
 * event-recording application handle, and process helpers built on posix_spawn, fork and raw
 * descriptors. run_process underlies unmount and remove_deep. Each call spawns a program, collects
 * stdout and stderr through pipes, then waits for its exit status. make_nested_folders walks
 * downward with openat, so no long path is ever formed. answer_in_child runs a body that may block
 * or crash in a forked child guarded by an alarm. nested_json builds deep text for recursion
 * tests.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process's environment array, which run_process copies as the base of each child's
// environment.
extern char** environ;

namespace kestrune::testing {

// mkdtemp rewrites the trailing XXXXXX in place and creates the folder. On failure the constructor
// throws, so no object exists and the destructor never runs.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Every filesystem call here uses its error_code overload, so the destructor never throws;
// anything that cannot be removed is left behind.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real folders are opened up, because removing an entry needs write and search rights on
    // its parent; symlinked folders are skipped so nothing outside the tree is changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator never visits the root itself, so the root is opened up separately.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// Missing parent folders are created first, and an existing file is truncated, so the file ends up
// holding exactly `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing or unreadable file yields an empty string: streaming an unopened buffer only sets
// failbit on `buffer`.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Calls may come from several threads; the mutex orders appends against events().
void RecordingApp::emit(std::string_view event, const util::OrderedJson& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
}

// Hands back a copy taken under the lock, so a test can inspect it while emits continue.
std::vector<std::pair<std::string, util::OrderedJson>> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

namespace {

// Reads until end of file (0) or an error (-1). End of file comes only once every write end of the
// pipe is closed, which is why the parent closes its own write ends before draining.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write ends become stdout and stderr and the read ends are closed.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

  std::vector<std::string> environment;
  // The child starts from the parent's whole environment; each `env` entry first erases entries
  // with the same "KEY=" prefix. Example: "HOME=/x" gives key "HOME=", so every "HOME=..." goes
  // and "HOME=/x" is appended. An entry without '=' gets npos+1, which is 0, so its key is empty,
  // matches everything, and clears the environment before the entry is added.
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& extra : env) {
    const auto key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& s) { return s.starts_with(key); });
    environment.push_back(extra);
  }
  std::vector<char*> args;
  // The pointers point into `argv` and `environment`, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn takes args[0] as a path and does no PATH search, so callers pass absolute programs
  // such as /usr/bin/umount.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent's write ends must be closed here, or drain would wait forever for end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  // Small outputs only: read stdout to the end, then stderr.
  result.out = drain(out_pipe[0]);
  result.err = drain(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only a "target is busy" failure is retried, every 50 ms; any other error returns at once. The
// deadline is checked after each failed attempt, so one last attempt may start just before it
// passes.
std::string unmount(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/umount"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    const auto result = run_process(argv);
    if (result.exit_code == 0) return "";
    if (result.err.find("target is busy") == std::string::npos ||
        std::chrono::steady_clock::now() > until) {
      return "umount: " + result.err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The path comes from a preprocessor definition fixed at build time.
std::string harness_path() { return KESTRUNE_HARNESS_PATH; }

void make_nested_folders(const std::filesystem::path& root, int depth,
                         const std::vector<int>& photos_at) {
  std::filesystem::create_directories(root);
  // If the root cannot be opened, fd is -1 and the loop does nothing. Each step creates "d"
  // relative to the current descriptor (an existing one is reused, since mkdirat's result is
  // ignored), opens it, then closes the parent, so at most two folder descriptors are open at
  // once.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; level <= depth && fd >= 0; ++level) {
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    // Levels count from 1. With depth 3 and photos_at {1, 3}, IMG.jpg lands in root/d and
    // root/d/d/d. A failed openat leaves fd negative and ends the loop.
    if (fd >= 0 && std::find(photos_at.begin(), photos_at.end(), level) != photos_at.end()) {
      const int file = ::openat(fd, "IMG.jpg", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (file >= 0) {
        (void)!::write(file, "jpg", 3);
        ::close(file);
      }
    }
  }
  if (fd >= 0) ::close(fd);
}

// Exit status and output are discarded, so a path that is already gone is not reported.
void remove_deep(const std::filesystem::path& path) {
  (void)run_process({"/bin/rm", "-rf", path.string()});
}

// The child closes its read end and arms a five-second alarm, whose default action kills it. It
// then runs `body`, writes the text, and leaves with _exit, so the parent's destructors and atexit
// handlers do not run in it.
std::optional<std::string> answer_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(5);
    const std::string text = body();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // Reads until the child's write end is gone, by exit or by death; the parent's copy was closed
  // just above so end of file can arrive.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by the alarm or another signal, or one exiting nonzero, yields nothing, even if
  // some text had already arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Even levels open an array and odd levels an object keyed "k". The closers are collected in
// opening order and then reversed. Example: levels 2 gives open "[{\"k\":" and close "]}",
// reversed to "}]", so the result is [{"k":0}]. Levels 0 gives just "0".
std::string nested_json(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close += i % 2 == 0 ? ']' : '}';
  }
  return open + "0" + std::string(close.rbegin(), close.rend());
}

}  // namespace kestrune::testing
