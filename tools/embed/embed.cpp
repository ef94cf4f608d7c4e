// kestrune-embed: a build tool. Compresses every file of the front end's build output with
// Brotli and writes a C++ source holding them as a table keyed by path, together with the
// shell configuration and the window icon:
//
//   kestrune-embed OUT.cpp --config shell.json --icon icon-32.rgba --dist DIR
//
// The table is sorted by path; keys start with "/" and use "/" between folders. A missing DIR
// gives an empty table (the program then refuses to start with a clear line).
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

bool is_text(const std::string& key) {
  for (const char* ext : {".html", ".js", ".css", ".svg", ".json", ".txt", ".map"}) {
    if (key.ends_with(ext)) return true;
  }
  return false;
}

std::string compress(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "kestrune-embed: Brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

void write_array(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Options {
  fs::path out_path;
  fs::path config_path;
  fs::path icon_path;
  fs::path dist;
};

// Flags come in pairs after OUT.cpp; an unknown flag is skipped with its value.
Options parse_options(int argc, char** argv) {
  Options options;
  options.out_path = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--config")
      options.config_path = argv[i + 1];
    else if (flag == "--icon")
      options.icon_path = argv[i + 1];
    else if (flag == "--dist")
      options.dist = argv[i + 1];
  }
  return options;
}

bool read_input(const fs::path& path, std::string& out) {
  if (read_all(path, out)) return true;
  std::cerr << "kestrune-embed: cannot read " << path << "\n";
  return false;
}

// Every regular file under `dist`, keyed by its path from there, sorted by key.
std::vector<std::pair<std::string, fs::path>> list_files(const fs::path& dist) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
    }
  } else {
    std::cerr << "kestrune-embed: warning: no front end at " << dist << "\n";
  }
  std::ranges::sort(files);
  return files;
}

// Writes one compressed array per file and returns the table's rows, or nothing when a file
// cannot be read.
std::optional<std::vector<std::string>> write_files(
    std::ostream& out, const std::vector<std::pair<std::string, fs::path>>& files) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string bytes;
    if (!read_input(files[i].second, bytes)) return std::nullopt;
    const std::string stored = compress(bytes, is_text(files[i].first));
    const std::string name = "kFile" + std::to_string(i);
    write_array(out, name, stored);
    rows.push_back("    {" + c_string(files[i].first) + ", {" + name + ", " +
                   std::to_string(stored.size()) + "}, " + std::to_string(bytes.size()) + "},");
  }
  return rows;
}

void write_tail(std::ostream& out, const std::vector<std::string>& rows, const std::string& config,
                const std::string& icon) {
  if (!rows.empty()) {
    out << "\nconst kestrune::context::EmbeddedFile kFiles[] = {\n";
    for (const auto& row : rows) out << row << "\n";
    out << "};\n\n";
  }
  write_array(out, "kIcon", icon);
  write_array(out, "kConfig", config);
  out << "\n}  // namespace\n\nnamespace kestrune::embedded {\n\n"
         "const context::ContextSource& context_source() {\n"
         "  static const context::ContextSource source{\n"
         "      std::string_view(reinterpret_cast<const char*>(kConfig), "
      << config.size() << "),\n      "
      << (rows.empty() ? "std::span<const context::EmbeddedFile>()" : "std::span(kFiles)")
      << ",\n      std::span<const unsigned char>(kIcon, " << icon.size()
      << ")};\n  return source;\n}\n\n}  // namespace kestrune::embedded\n";
}

// Rewrites only on change, so an unchanged front end does not rebuild the executable.
int write_if_changed(const fs::path& out_path, const std::string& text) {
  std::string previous;
  if (read_all(out_path, previous) && previous == text) return 0;
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) {
    std::cerr << "kestrune-embed: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kestrune-embed OUT.cpp --config FILE --icon FILE --dist DIR\n";
    return 2;
  }
  const Options options = parse_options(argc, argv);
  std::string config, icon;
  if (!read_input(options.config_path, config)) return 1;
  if (!read_input(options.icon_path, icon)) return 1;
  const auto files = list_files(options.dist);

  std::ostringstream out;
  out << "// Generated by kestrune-embed; do not edit.\n"
         "#include \"window/embedded.h\"\n\nnamespace {\n\n";
  const auto rows = write_files(out, files);
  if (!rows) return 1;
  write_tail(out, *rows, config, icon);
  return write_if_changed(options.out_path, out.str());
}
