// Rows read in their packed form give the same answers as their trees:
// comparisons, sort keys, predicates, projections and index keys, over
// generated schemas and rows.
#include "core/query/value_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/index.h"
#include "core/query/execute.h"
#include "core/query/query.h"
#include "core/record/packed_row.h"
#include "core/record/row_generator.h"

namespace quill {
namespace {

// Every path into `value` below `prefix`, plus one missing member per level.
void collect_paths(const RowValue& value, const std::vector<std::string>& prefix,
                   std::vector<FieldPath>& out) {
  // Every level contributes the path itself and a sibling "missing" member, so lookups of absent
  // fields are checked beside present ones.
  out.emplace_back(prefix);
  std::vector<std::string> missing = prefix;
  missing.push_back("missing");
  out.emplace_back(missing);
  // Only objects are descended; a list or scalar ends the recursion, so no path goes through a
  // list element.
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.object()) {
    std::vector<std::string> next = prefix;
    next.push_back(name);
    collect_paths(member, next, out);
  }
}

std::vector<FieldPath> paths_of(const Row& row) {
  // Starts with a top-level field no row has.
  std::vector<FieldPath> out{FieldPath::single("missing")};
  for (const auto& [name, member] : row) collect_paths(member, {name}, out);
  return out;
}

// Values to compare against: the scalar at the path itself, when there is
// one, and scalars of every kind.
std::vector<ScalarValue> probes(testing::RowGenerator& gen, const RowValue* at_path) {
  std::vector<ScalarValue> out;
  // The value's own scalar is included so that at least one probe is of the same kind and can
  // compare Equal.
  if (at_path && at_path->is_scalar()) out.push_back(*as_scalar(*at_path));
  // Tags 0..7 are the eight scalar kinds, so probes of other kinds also exercise comparisons
  // across kinds.
  for (int tag = 0; tag <= 7; ++tag) out.push_back(gen.scalar(static_cast<TypeTag>(tag)));
  return out;
}

TEST(PackedReads, AgreeWithTheTreeOnGeneratedRows) {
  constexpr PredicateKind kKinds[] = {PredicateKind::Eq, PredicateKind::Lt, PredicateKind::Lte,
                                      PredicateKind::Gt, PredicateKind::Gte};
  // 200 seeds, each with its own generated schema and four rows, make the run reproducible;
  // SCOPED_TRACE names the failing seed.
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    testing::RowGenerator gen(seed);
    const std::vector<FieldDef> schema = gen.schema();
    for (int i = 0; i < 4; ++i) {
      const Row row = gen.row(schema);
      const RowPtr packed = pack_row(row);
      const std::vector<FieldPath> paths = paths_of(row);
      std::vector<IndexDef> indexes;

      for (const FieldPath& path : paths) {
        SCOPED_TRACE(path.joined());
        const RowValue* tree = value_at_path(row, path);
        const PackedValue view = value_at_path(*packed, path);
        // An index on every collected path, missing ones included, is checked after the loop.
        indexes.push_back(IndexDef{"ix_" + path.joined(), path, IndexKind::NonUnique});

        std::string tree_key;
        std::string packed_key;
        // Both the boolean result and the appended bytes must agree, so an absent or composite
        // value must return false on both sides with nothing appended.
        EXPECT_EQ(append_stored_sort_key(view, packed_key), append_stored_sort_key(tree, tree_key));
        EXPECT_EQ(packed_key, tree_key);

        for (const ScalarValue& probe : probes(gen, tree)) {
          // compare_stored on the tree needs an actual value, so for a missing path only the
          // predicates are compared.
          if (tree) {
            EXPECT_EQ(compare_stored(view, probe), compare_stored(*tree, probe));
          }
          for (PredicateKind kind : kKinds) {
            const Predicate p = Predicate::comparison(kind, path, probe);
            EXPECT_EQ(predicate_holds(p, *packed), predicate_holds(p, row));
          }
        }
      }

      // And/or over the first few comparisons.
      std::vector<Predicate> parts;
      // At most four paths are used, each tested with Gte against a scalar of a random kind.
      for (size_t k = 0; k < paths.size() && k < 4; ++k)
        parts.push_back(Predicate::comparison(PredicateKind::Gte, paths[k],
                                              gen.scalar(static_cast<TypeTag>(gen.below(8)))));
      // all_of and any_of over the same parts exercise both combinators.
      for (const Predicate& p : {Predicate::all_of(parts), Predicate::any_of(parts)})
        EXPECT_EQ(predicate_holds(p, *packed), predicate_holds(p, row));

      std::vector<IndexEntry> from_tree;
      std::vector<IndexEntry> from_packed;
      // The same index id, primary key, definitions and operation are passed to both calls, so
      // only the row's form differs.
      compute_index_entries(7, row, "pk", indexes, IndexOp::Insert, from_tree);
      compute_index_entries(7, *packed, "pk", indexes, IndexOp::Insert, from_packed);
      EXPECT_EQ(from_packed, from_tree);

      // A projection of every other path, in an order that puts nested
      // paths beside their parents.
      std::vector<FieldPath> projection;
      // Even positions only: k advances by two.
      for (size_t k = 0; k < paths.size(); k += 2) projection.push_back(paths[k]);
      EXPECT_EQ(project_row(*packed, projection), project_row(row, projection));
    }
  }
}

// Null, a list, an object and an absent field all must answer Incomparable and yield no sort key.
TEST(PackedReads, AbsentAndCompositeValuesHaveNoScalar) {
  Row row;
  row.set("n", RowValue(Null{}));
  row.set("l", RowValue(List{{RowValue(int64_t{1})}}));
  Object inner;
  inner.set("x", RowValue(int64_t{1}));
  row.set("o", RowValue(inner));
  const RowPtr packed = pack_row(row);
  const ScalarValue one = ScalarValue::int64(1);
  for (const char* name : {"n", "l", "o", "absent"}) {
    SCOPED_TRACE(name);
    const PackedValue value = value_at_path(*packed, FieldPath::single(name));
    EXPECT_EQ(compare_stored(value, one), Ordering::Incomparable);
    // The buffer starts non-empty to show that a false return leaves it exactly as it was.
    std::string key = "kept";
    EXPECT_FALSE(append_stored_sort_key(value, key));
    EXPECT_EQ(key, "kept");
  }
  // A path through a list or a scalar leads nowhere.
  EXPECT_FALSE(value_at_path(*packed, FieldPath({"l", "x"})).present());
  EXPECT_FALSE(value_at_path(*packed, FieldPath({"n", "x"})).present());
  // A path into an object does reach its member, which compares Equal to 1.
  EXPECT_EQ(compare_stored(value_at_path(*packed, FieldPath({"o", "x"})), one), Ordering::Equal);
}

}  // namespace
}  // namespace quill
