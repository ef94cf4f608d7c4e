// The ledger file's text: a compact writer and a strict, fast reader of exactly the ledger's
// shape (a general JSON tree costs several times more for a ledger of 100,000 entries).
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "folders/ledger.h"
#include "util/json.h"
#include "util/utf8.h"

namespace kestrune::ledger {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes from `run` up to the byte being escaped, then moves `run` past that
    // byte.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // Flushes the last run, which is the whole text when nothing needed escaping.
  out.append(text.substr(run));
  out += '"';
}

void append_number(std::string& out, std::uint64_t n) {
  // 24 bytes hold the 20 digits of the largest `uint64_t`, so `to_chars` cannot run out of room
  // here.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

// Reads the ledger grammar over a whole text; every member function returns false on a fault.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Parses one object whose members map a rel_path to an entry. Any fault anywhere returns
  // nothing, never a partial ledger. When a key appears twice, the later entry wins through
  // `insert_or_assign`.
  std::optional<Ledger> read() {
    Ledger ledger;
    ledger.reserve(s_.size() / 80);  // about one entry per 80 bytes in files this system writes
    skip_ws();
    if (!take('{')) return std::nullopt;
    skip_ws();
    if (!take('}')) {
      // `key` is reused across members. Moving it into the map is harmless because `string` clears
      // it before each read.
      std::string key;
      for (;;) {
        skip_ws();
        // A fresh entry for each member, so no field can carry over from the previous one.
        Entry entry;
        if (!string(key)) return std::nullopt;
        skip_ws();
        if (!take(':')) return std::nullopt;
        skip_ws();
        if (!read_entry(entry)) return std::nullopt;
        ledger.insert_or_assign(std::move(key), std::move(entry));
        skip_ws();
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skip_ws();
    // Refuses any text left after the closing brace, such as two objects written one after the
    // other.
    if (i_ != s_.size()) return std::nullopt;
    return ledger;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Returns '\0' at the end, which matches no character the grammar looks for, so callers need no
  // separate end check.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Only the four JSON white-space bytes count; any other byte stops the skip and is then judged
  // by the grammar.
  void skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  // The three flags refuse a known member given twice, and `other_keys` refuses a repeated unknown
  // member. An entry passes only when size, mtime_ms and status all appeared.
  bool read_entry(Entry& entry) {
    if (!take('{')) return false;
    bool has_size = false, has_mtime = false, has_status = false;
    std::string key;
    std::set<std::string> other_keys;  // stays empty (no allocation) for the entries we write
    skip_ws();
    if (!take('}')) {
      for (;;) {
        skip_ws();
        if (!string(key)) return false;
        skip_ws();
        if (!take(':')) return false;
        skip_ws();
        if (key == "size") {
          if (has_size || !unsigned_integer(entry.size)) return false;
          has_size = true;
        } else if (key == "mtime_ms") {
          if (has_mtime || !unsigned_integer(entry.mtime_ms)) return false;
          has_mtime = true;
        } else if (key == "status") {
          if (has_status || !string(entry.status)) return false;
          has_status = true;
        } else if (!other_keys.insert(key).second || !skip_value(kEntryDepth)) {
          return false;
        }
        skip_ws();
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    return has_size && has_mtime && has_status;
  }

  // A non-negative integer that fits 64 bits; a fraction or exponent is another type.
  bool unsigned_integer(std::uint64_t& out) {
    const std::size_t start = i_;
    // A minus sign fails here, so negative numbers are refused.
    if (peek() < '0' || peek() > '9') return false;
    // A leading zero takes one digit only. For "01", 0 is read and the caller then fails on the
    // '1', where it wants ',' or '}'.
    if (peek() == '0') {
      ++i_;
    } else {
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    // "5.0" or "1e3" is refused even though it has an integral value.
    if (peek() == '.' || peek() == 'e' || peek() == 'E') return false;
    // A value above 18446744073709551615 makes `from_chars` report out of range, so the read
    // fails.
    const auto result = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return result.ec == std::errc{};
  }

  // Reads exactly four hex digits in either case. It fails when fewer than four bytes remain or
  // when any byte is not a hex digit.
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Encodes a code point as 1 to 4 UTF-8 bytes. Callers pass values up to 0x10FFFF that are not
  // surrogates.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid multi-byte UTF-8 sequence at the cursor, or 0.
  std::size_t utf8_sequence() const { return util::utf8_sequence(s_.substr(i_)); }

  // Reads one JSON string into `out`, clearing it first. Raw control bytes are refused, and
  // non-ASCII bytes must form a valid UTF-8 sequence. Escapes are decoded, so the result holds the
  // real characters.
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    for (;;) {
      // Copy the plain run in one go.
      const std::size_t start = i_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence();
        if (n == 0) return false;
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;  // backslash
      if (at_end()) return false;
      switch (s_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A JSON number; one beyond the range of a double is refused, as general readers do.
  bool number() {
    const std::size_t start = i_;
    take('-');
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (take('.')) {
      if (peek() < '0' || peek() > '9') return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (peek() < '0' || peek() > '9') return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    const std::string digits(s_.substr(start, i_ - start));
    // The "C" locale: the page's locale must not change what a number is.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return std::isfinite(::strtod_l(digits.c_str(), nullptr, c_locale));
  }

  bool literal(std::string_view word) {
    // `substr` stops at the end of the text, so a word cut short there fails to match.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The ledger object is level 1 and each entry level 2, as util::kMaxDepth counts them.
  static constexpr std::size_t kEntryDepth = 2;

  // Any JSON value inside a container at `depth`, checked and dropped; a container that would
  // nest deeper than util::kMaxDepth counts as a fault (the check bounds this recursion too).
  bool skip_value(std::size_t depth) {
    // Refuses to open a container that would sit at level depth + 1 above `util::kMaxDepth`.
    // Scalars are allowed at any depth.
    if ((peek() == '[' || peek() == '{') && depth + 1 > util::kMaxDepth) return false;
    std::string scratch;
    switch (peek()) {
      case '"':
        // Keys inside skipped objects are read into the same scratch string and are not checked
        // for repeats.
        return string(scratch);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[': {
        ++i_;
        skip_ws();
        if (take(']')) return true;
        for (;;) {
          skip_ws();
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (take(',')) continue;
          // After an item, anything but ',' or ']' is a fault.
          return take(']');
        }
      }
      case '{': {
        ++i_;
        skip_ws();
        if (take('}')) return true;
        for (;;) {
          skip_ws();
          if (!string(scratch)) return false;
          skip_ws();
          if (!take(':')) return false;
          skip_ws();
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (take(',')) continue;
          return take('}');
        }
      }
      default:
        // Anything else goes to `number`, which also rejects a byte that cannot start any value.
        return number();
    }
  }

  // A view only, so the text must outlive the Reader; `parse_ledger` ensures this by using a
  // temporary.
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Writes every entry with its three members in a fixed order. Entries come out in the unordered
// map's iteration order. The 96 bytes reserved per entry are only an estimate. For keys and
// statuses that are valid UTF-8, `parse_ledger` reads the output back into an equal map.
std::string encode_ledger(const Ledger& ledger) {
  std::string out;
  out.reserve(ledger.size() * 96 + 2);
  out += '{';
  bool first = true;
  for (const auto& [rel_path, entry] : ledger) {
    if (!first) out += ',';
    first = false;
    append_escaped(out, rel_path);
    out += ":{\"size\":";
    append_number(out, entry.size);
    out += ",\"mtime_ms\":";
    append_number(out, entry.mtime_ms);
    out += ",\"status\":";
    append_escaped(out, entry.status);
    out += '}';
  }
  out += '}';
  return out;
}

// The Reader lives only for this call, so it never outlives `text`.
std::optional<Ledger> parse_ledger(std::string_view text) { return Reader(text).read(); }

}  // namespace kestrune::ledger
