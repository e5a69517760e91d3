// Test support. Seeded generator of schemas and rows for property tests: random field
// types (every variant, nested up to a small depth) and rows holding values
// of those types, with the awkward scalars (NaN, -0.0, extreme integers,
// empty and long texts, multi-byte names) drawn often.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/record/field_type.h"
#include "core/record/row_value.h"

namespace quill::testing {

// Every draw comes from one mt19937_64 seeded in the constructor, so the same seed and the same
// sequence of calls reproduce the same schemas and rows.
class RowGenerator {
 public:
  explicit RowGenerator(uint64_t seed) : rng_(seed) {}

  // One to eight top-level fields with distinct names.
  std::vector<FieldDef> schema() {
    std::vector<FieldDef> fields;
    // The loop makes 1..8 attempts. The first name is never taken, so a schema has at least one
    // field.
    const int n = 1 + below(8);
    std::vector<std::string> used;
    for (int i = 0; i < n; ++i) {
      std::string name = member_name();
      bool taken = false;
      // A repeated name drops that attempt instead of retrying. For example, with n = 3 and "a"
      // drawn twice, the schema has two fields.
      for (const std::string& u : used) taken = taken || u == name;
      if (taken) continue;
      used.push_back(name);
      fields.push_back(FieldDef{FieldPath::single(name), type(0), {}});
    }
    return fields;
  }

  // A row of `fields`; a field is sometimes left out.
  Row row(const std::vector<FieldDef>& fields) {
    Row out;
    for (const FieldDef& def : fields)
      if (below(10) != 0) out.set(def.path.first(), value(def.field_type));
    return out;
  }

  FieldType type(int depth) {
    // At depth 3 or more only picks 0..7 (the primitive tags) remain, which stops the recursion. A
    // type started at depth 0 therefore nests Optional, List or Object at most three levels deep.
    const int pick = below(depth >= 3 ? 8 : 12);
    switch (pick) {
      case 8:
        return FieldType::optional(type(depth + 1));
      case 9:
        return FieldType::list(type(depth + 1));
      case 10: {
        std::vector<FieldDef> children;
        std::vector<std::string> used;
        // The loop makes 0..3 member attempts, and duplicate names are dropped, so empty Objects
        // occur.
        const int n = below(4);
        for (int i = 0; i < n; ++i) {
          std::string name = member_name();
          bool taken = false;
          for (const std::string& u : used) taken = taken || u == name;
          if (taken) continue;
          used.push_back(name);
          children.push_back(FieldDef{FieldPath::single(name), type(depth + 1), {}});
        }
        return FieldType::object(std::move(children));
      }
      case 11:
        // value() draws an Enum value from these same two names.
        return FieldType::enumeration({"red", "green"});
      default:
        return FieldType::primitive(static_cast<TypeTag>(pick));
    }
  }

  RowValue value(const FieldType& type) {
    switch (type.tag()) {
      case TypeTag::Optional:
        // Null one time in three; otherwise a value of the inner type.
        if (below(3) == 0) return RowValue(Null{});
        return value(type.inner());
      case TypeTag::List: {
        List list;
        // A list holds 0..4 items.
        const int n = below(5);
        for (int i = 0; i < n; ++i) list.items.push_back(value(type.inner()));
        return RowValue(std::move(list));
      }
      case TypeTag::Object: {
        Object object;
        // Unlike row(), every declared child gets a member.
        for (const FieldDef& child : type.children())
          object.set(child.path.first(), value(child.field_type));
        return RowValue(std::move(object));
      }
      case TypeTag::Enum:
        return RowValue(std::string(below(2) ? "red" : "green"));
      default:
        return RowValue(scalar(type.tag()));
    }
  }

  ScalarValue scalar(TypeTag tag) {
    switch (tag) {
      case TypeTag::Bool:
        return ScalarValue::boolean(below(2) == 1);
      case TypeTag::Int64: {
        static constexpr int64_t kPicks[] = {0, -1, 1, std::numeric_limits<int64_t>::min(),
                                             std::numeric_limits<int64_t>::max(), 42};
        // Two draws in three take a full random 64-bit pattern; the rest pick one of the six fixed
        // values, extremes included.
        return ScalarValue::int64(below(3) ? static_cast<int64_t>(rng_()) : kPicks[below(6)]);
      }
      case TypeTag::Uint64:
        return ScalarValue::uint64(below(3) ? rng_() : static_cast<uint64_t>(below(3)));
      case TypeTag::Float64: {
        static constexpr double kPicks[] = {0.0,
                                            -0.0,
                                            std::numeric_limits<double>::quiet_NaN(),
                                            -std::numeric_limits<double>::quiet_NaN(),
                                            std::numeric_limits<double>::infinity(),
                                            -std::numeric_limits<double>::infinity(),
                                            1.5,
                                            -2.25};
        // A Float64 is never random bits; each of the eight picks has chance 1/8, so a NaN of
        // either sign comes up a quarter of the time.
        return ScalarValue::float64(kPicks[below(8)]);
      }
      case TypeTag::String:
        return ScalarValue::string(text());
      case TypeTag::Bytes: {
        // The length is 200 one time in three, otherwise 0..5, and every byte is random.
        std::string b(static_cast<size_t>(below(3) == 0 ? 200 : below(6)), '\0');
        for (char& c : b) c = static_cast<char>(rng_());
        return ScalarValue::bytes(std::move(b));
      }
      case TypeTag::Uuid: {
        std::array<uint8_t, 16> u{};
        for (uint8_t& b : u) b = static_cast<uint8_t>(rng_());
        return ScalarValue::uuid(u);
      }
      default:
        // Tags 0..6 are handled above, so this case produces Timestamp. Shifting right by 0..39
        // bits spreads magnitudes from full range down to small.
        return ScalarValue::timestamp(static_cast<int64_t>(rng_()) >> below(40));
    }
  }

  // n must be at least 1; the modulo keeps the result in 0..n-1.
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::string member_name() {
    static const char* const kNames[] = {"a", "b", "B", "ab", "id", "name", "zz", "\xC3\xA9t\xC3\xA9"};
    // Otherwise one of eight short names, including two that differ only in case and one with
    // non-ASCII bytes.
    if (below(12) == 0) return std::string(130 + below(20), 'n');  // a two-byte length
    return kNames[below(8)];
  }

  std::string text() {
    static const char* const kTexts[] = {"", "a", "ab", "\xE2\x82\xAC", "user@example.org"};
    // One text in eight is 128..20127 bytes of 'x'.
    if (below(8) == 0) return std::string(static_cast<size_t>(128 + below(20000)), 'x');
    return kTexts[below(5)];
  }

  std::mt19937_64 rng_;
};

}  // namespace quill::testing
