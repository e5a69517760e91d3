#include "core/schema/regex_cache.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace quill {
namespace {

TEST(RegexCache, ReusesTheCompiledExpression) {
  RegexCache cache;
  auto first = cache.compiled("^ab+c$");
  auto second = cache.compiled("^ab+c$");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RegexCache, EmptiesItselfWhenFullThenInserts) {
  RegexCache cache;
  auto kept = cache.compiled("p0");
  ASSERT_TRUE(kept.ok());
  for (size_t i = 1; i < RegexCache::kMaxEntries; ++i)
    ASSERT_TRUE(cache.compiled("p" + std::to_string(i)).ok());
  EXPECT_EQ(cache.size(), RegexCache::kMaxEntries);

  ASSERT_TRUE(cache.compiled("one more").ok());
  EXPECT_EQ(cache.size(), 1u);

  // "p0" was dropped with the rest: it is compiled afresh, and the expression
  // handed out earlier stays valid for its holder.
  auto again = cache.compiled("p0");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), kept->get());
  EXPECT_TRUE(re2::RE2::PartialMatch("xp0", **kept));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(RegexCache, SearchIsUnanchored) {
  RegexCache cache;
  const struct {
    const char* pattern;
    const char* text;
    bool found;
  } cases[] = {
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"^[a-z]+$", "abc1", false},
      {"é+", "caféé", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto found = cache.search(c.pattern, c.text);
    ASSERT_TRUE(found.ok()) << c.pattern;
    EXPECT_EQ(*found, c.found) << c.pattern << " in " << c.text;
  }
}

// A pattern that does not compile (including backreferences and lookaround,
// which this engine does not offer) is reported and not cached.
TEST(RegexCache, CompileFailureIsReportedAndNotCached) {
  RegexCache cache;
  for (const char* pattern : {"a)", "[a", "(a)\\1", "(?=a)b"}) {
    auto result = cache.search(pattern, "a");
    ASSERT_FALSE(result.ok()) << pattern;
    const EngineError& e = result.error();
    EXPECT_EQ(e.category(), ErrorCategory::Validation);
    EXPECT_TRUE(e.validation_path().empty());
    const std::string prefix = "invalid regex in schema: ";
    EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
    EXPECT_GT(e.text().size(), prefix.size()) << pattern;
  }
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quill
