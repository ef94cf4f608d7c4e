// One window start, timed from outside and from the program's own start-up trace: forks and
// execs PROGRAM with KESTRUNE_START_TRACE set, then polls the X server every millisecond or so
// for the window "Kestrune" being viewable and for its first image with more than 8 colours (the
// drawn page, as the window suite checks). Prints one line of milliseconds since exec:
//   mapped=N drawn=N cpu=N runtime=N display-open=N ... first-command=N first-answer=N
// (each trace milestone as the program printed it, none for a program that prints none; -1 when a
// milestone did not happen in time;
// cpu: the CPU time the program and its web processes had used when the page was drawn).
//
//   start_probe PROGRAM [TIMEOUT_MS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

long long now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go while we look

// The viewable top-level window whose class is "kestrune" and whose name is "Kestrune".
Window find_window(Display* display, Window under) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XClassHint hint{};
    char* name = nullptr;
    if (XGetClassHint(display, children[i], &hint) != 0) {
      const bool ours = hint.res_name != nullptr && std::strcmp(hint.res_name, "kestrune") == 0;
      XFree(hint.res_name);
      XFree(hint.res_class);
      XWindowAttributes attributes{};
      if (ours && XFetchName(display, children[i], &name) != 0 && name != nullptr &&
          std::strcmp(name, "Kestrune") == 0 &&
          XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      if (name != nullptr) XFree(name);
    }
    if (found == 0) found = find_window(display, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// More than 8 distinct colours in the window's image.
bool drawn(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < image->height && colours.size() <= 8; y += 2) {
    for (int x = 0; x < image->width && colours.size() <= 8; x += 2) {
      colours.insert(XGetPixel(image, x, y));
    }
  }
  XDestroyImage(image);
  return colours.size() > 8;
}

// CPU time in milliseconds that `pid` and its direct children (WebKit's web and network
// processes) have run so far, summed over their live threads: the work of the start, which the
// machine's load does not change as much as it changes the wall clock.
long long cpu_ms(pid_t pid) {
  namespace fs = std::filesystem;
  auto run_ns = [](const fs::path& process) {
    long long sum = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(process / "task", error)) {
      std::ifstream stat(task.path() / "schedstat");
      long long ns = 0;
      if (stat >> ns) sum += ns;
    }
    return sum;
  };
  long long total = run_ns(fs::path("/proc") / std::to_string(pid));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %lld", &state, &parent) == 2 && parent == pid) {
      total += run_ns(entry.path());
    }
  }
  return total / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: start_probe PROGRAM [TIMEOUT_MS]\n");
    return 2;
  }
  const long long timeout_us = (argc > 2 ? std::stoll(argv[2]) : 30000) * 1000;
  // A loaded machine's X server may turn a connection away now and then: a few tries.
  Display* display = XOpenDisplay(nullptr);
  for (int i = 0; i < 50 && display == nullptr; ++i) {
    usleep(100000);
    display = XOpenDisplay(nullptr);
  }
  if (display == nullptr) {
    std::fprintf(stderr, "start_probe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  int trace[2];
  if (pipe2(trace, O_CLOEXEC) != 0) return 1;
  const long long exec_us = now_us();
  const pid_t child = fork();
  if (child == 0) {
    dup2(trace[1], STDERR_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    setenv("KESTRUNE_START_TRACE", "1", 1);
    execl(argv[1], argv[1], nullptr);
    _exit(127);
  }
  close(trace[1]);
  fcntl(trace[0], F_SETFL, O_NONBLOCK);

  std::vector<std::pair<std::string, long long>> milestones;
  std::string pending;
  auto read_trace = [&] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(trace[0], buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        constexpr std::string_view kPrefix = "kestrune start: ";
        if (!line.starts_with(kPrefix)) continue;
        const std::size_t space = line.rfind(' ');
        std::string what = line.substr(kPrefix.size(), space - kPrefix.size());
        if (const std::size_t blank = what.find(' '); blank != std::string::npos) {
          what.resize(blank);  // "first-command NAME": the name is not a figure
        }
        milestones.emplace_back(what, (std::stoll(line.substr(space + 1)) - exec_us) / 1000);
      }
    }
  };

  Window window = 0;
  long long mapped = -1;
  long long painted = -1;
  long long cpu = -1;
  while (now_us() - exec_us < timeout_us && painted < 0) {
    read_trace();
    if (window == 0) {
      window = find_window(display, DefaultRootWindow(display));
      if (window != 0) mapped = (now_us() - exec_us) / 1000;
    } else if (drawn(display, window)) {
      painted = (now_us() - exec_us) / 1000;
      cpu = cpu_ms(child);
    }
    usleep(1000);
  }
  // The first answer may come after the first frame; a program that traces nothing (the floor)
  // has none to wait for.
  for (int i = 0; i < 2000 && !milestones.empty(); ++i) {
    read_trace();
    bool answered = false;
    for (const auto& [what, ms] : milestones) answered = answered || what == "first-answer";
    if (answered) break;
    usleep(1000);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::printf("mapped=%lld drawn=%lld cpu=%lld", mapped, painted, cpu);
  for (const auto& [what, ms] : milestones) std::printf(" %s=%lld", what.c_str(), ms);
  std::printf("\n");
  XCloseDisplay(display);
  return painted >= 0 ? 0 : 1;
}
