// What a general JSON parser (nlohmann's SAX reader, not the readers under test) says about a
// text: whether it is JSON, which objects repeat a key, and how deep it nests. The reference the
// store and ledger fuzz checks compare the hand-written readers with.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::fuzz {

struct JsonFacts {
  bool is_json = false;
  bool starts_with_bom = false;
  // The outermost value is at depth 1; an object at depth d that names a key twice.
  std::vector<std::size_t> duplicate_depths;
  std::size_t max_depth = 0;

  bool duplicate_at(std::size_t depth) const {
    for (const std::size_t d : duplicate_depths) {
      if (d == depth) return true;
    }
    return false;
  }
};

namespace detail {

class FactsSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit FactsSax(JsonFacts& facts) : facts_(facts) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open();
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) facts_.duplicate_depths.push_back(keys_.size());
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  void open() {
    keys_.emplace_back();
    if (keys_.size() > facts_.max_depth) facts_.max_depth = keys_.size();
  }
  JsonFacts& facts_;
  // One entry per open container (arrays get an unused set, so depths count both kinds).
  std::vector<std::set<std::string>> keys_;
};

}  // namespace detail

inline JsonFacts json_facts(std::string_view text) {
  JsonFacts facts;
  facts.starts_with_bom = text.substr(0, 3) == "\xEF\xBB\xBF";
  detail::FactsSax sax(facts);
  // The reader stops at a NUL byte as if the input ended there; no JSON text holds a raw NUL.
  facts.is_json = nlohmann::json::sax_parse(text.begin(), text.end(), &sax) &&
                  text.find('\0') == std::string_view::npos;
  return facts;
}

}  // namespace kestrune::fuzz
