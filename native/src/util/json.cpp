#include "util/json.h"

#include <set>
#include <vector>

namespace kestrune::util {

std::optional<OrderedJson> parse_strict(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input and would accept any bytes after
  // it; a raw NUL is valid nowhere in JSON (inside a text it must be escaped).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // One set of seen keys per open object; the parser reports events depth-first.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto callback = [&](int /*depth*/, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    switch (event) {
      case OrderedJson::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case OrderedJson::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case OrderedJson::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  OrderedJson value =
      OrderedJson::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kestrune::util
