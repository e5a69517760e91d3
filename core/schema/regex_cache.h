// The process-wide cache of compiled regular expressions used by `Regex`
// constraints.
//
// A map from pattern text to a compiled expression shared by reference
// counting, guarded by one mutex and holding at most `kMaxEntries` entries;
// when it is full it is emptied wholesale before the next insertion, which
// keeps it small without per-entry bookkeeping. Compilation runs outside the
// lock, so two threads may compile the same pattern at once; the later
// insertion wins and both results are valid.
//
// Patterns are compiled by RE2, whose matching time is linear in the length of
// the text, so no pattern and no stored text can make a search run away.
// RE2 has no backreferences or lookaround; a pattern using them does not
// compile and is reported like any other pattern that does not compile.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "core/result.h"

namespace re2 {
class RE2;
}

namespace quill {

class RegexCache {
 public:
  static constexpr size_t kMaxEntries = 256;

  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // The cache shared by every database of the process.
  static RegexCache& global();

  // The compiled expression for `pattern`, from the cache or compiled now and
  // cached. A pattern that does not compile fails with a `Validation` error
  // with an empty path: "invalid regex in schema: " and the compiler's text;
  // failures are not cached.
  Result<std::shared_ptr<const re2::RE2>> compiled(std::string_view pattern);

  // Whether `text` holds a match of `pattern` anywhere (unanchored search).
  Result<bool> search(std::string_view pattern, std::string_view text);

  // The number of cached patterns.
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by `mutex_`.
  absl::flat_hash_map<std::string, std::shared_ptr<const re2::RE2>> entries_;
};

}  // namespace quill
