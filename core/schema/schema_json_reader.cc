#include "core/schema/schema_json_reader.h"

#include <string>

#include "core/error.h"

namespace quill::schema_json {

namespace {

// Listens to the parser only for its error: every value event is accepted
// and dropped, and the first error's description is kept. The parser hands
// the error to `parse_error` as an object; nothing is thrown.
class ErrorListener final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
    description = strip_error_id(error.what());
    return false;
  }

  std::string description = "invalid JSON";

 private:
  // The reader prefixes its descriptions with a bracketed identifier
  // ("[json.exception.parse_error.101] "); the description proper follows.
  static std::string strip_error_id(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      const size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
  }
};

}  // namespace

Parsed<Json> parse_text(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  // Only a failed text is parsed a second time, to learn the description.
  ErrorListener listener;
  Json::sax_parse(text.begin(), text.end(), &listener);
  return SchemaJsonError{std::move(listener.description)};
}

Parsed<FieldPath> read_path(const Json& value, const PathMessages& messages) {
  if (!value.is_array()) return SchemaJsonError{messages.not_array};
  std::vector<std::string> segments;
  segments.reserve(value.size());
  for (const Json& segment : value) {
    if (!segment.is_string()) return SchemaJsonError{messages.segment_not_string};
    segments.push_back(segment.get_ref<const std::string&>());
  }
  Result<FieldPath> path = FieldPath::make(std::move(segments));
  if (!path.ok()) return SchemaJsonError{path.error().message()};
  return std::move(path).value();
}


const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace quill::schema_json
