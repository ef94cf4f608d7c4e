#include "util/json.h"

#include <set>
#include <vector>

namespace kestrune::util {
namespace {

template <class J>
std::expected<J, ParseFault> parse_limited(std::string_view text, bool refuse_repeated_keys) {
  // nlohmann's reader takes a NUL byte for the end of the input and would accept any bytes after
  // it; a raw NUL is valid nowhere in JSON (inside a text it must be escaped).
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ParseFault::not_json);
  // One set of seen keys per open object; the parser reports events depth-first.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  bool too_deep = false;
  // `depth` counts the containers open around the event; the outermost container starts at 0.
  auto callback = [&](int depth, typename J::parse_event_t event, J& parsed) {
    if (too_deep) return false;
    switch (event) {
      case J::parse_event_t::object_start:
      case J::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= kMaxDepth) {
          // Discarding the container keeps the parser from building anything inside it; the
          // parser still runs to the end of the text, without recursion.
          too_deep = true;
          return false;
        }
        if (refuse_repeated_keys && event == J::parse_event_t::object_start) keys.emplace_back();
        break;
      case J::parse_event_t::object_end:
        if (refuse_repeated_keys && !keys.empty()) keys.pop_back();
        break;
      case J::parse_event_t::key:
        if (refuse_repeated_keys && !keys.empty() &&
            !keys.back().insert(parsed.template get<std::string>()).second)
          repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  J value = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(ParseFault::not_json);
  if (too_deep) return std::unexpected(ParseFault::too_deep);
  if (repeated) return std::unexpected(ParseFault::not_json);
  return value;
}

}  // namespace

std::expected<Json, ParseFault> parse_bounded(std::string_view text) {
  return parse_limited<Json>(text, false);
}

std::expected<OrderedJson, ParseFault> parse_bounded_ordered(std::string_view text) {
  return parse_limited<OrderedJson>(text, false);
}

std::optional<OrderedJson> parse_strict(std::string_view text) {
  auto parsed = parse_limited<OrderedJson>(text, true);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kestrune::util
