#include "core/schema/regex_cache.h"

#include <re2/re2.h>

#include <utility>

namespace quill {

namespace {

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                          options);
}

}  // namespace

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

RegexCache& RegexCache::global() {
  // Built on first use and never destroyed: threads that still validate rows
  // while the process exits must not meet a destroyed cache.
  union Holder {
    Holder() : cache() {}
    ~Holder() {}
    RegexCache cache;
  };
  static Holder holder;
  return holder.cache;
}

Result<std::shared_ptr<const re2::RE2>> RegexCache::compiled(std::string_view pattern) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // absl's own string_view type is what this map looks keys up by.
    auto it = entries_.find(absl::string_view(pattern.data(), pattern.size()));
    if (it != entries_.end()) return it->second;
  }

  std::shared_ptr<const re2::RE2> re = compile(pattern);
  if (!re->ok()) return EngineError::validation({}, "invalid regex in schema: " + re->error());

  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::string(pattern), re);
  return re;
}

Result<bool> RegexCache::search(std::string_view pattern, std::string_view text) {
  QS_ASSIGN_OR_RETURN(std::shared_ptr<const re2::RE2> re, compiled(pattern));
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

size_t RegexCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace quill
