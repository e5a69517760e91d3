/*
 * Implements the primary-key groups of a non-unique index and the index that maps each key to one
 * group. A `PkGroup`'s 16 raw bytes hold either an inline `CompactKey` or a pointer to a
 * reference-counted `Small` array or `Many` set, chosen by byte 15. Copying a group shares its
 * block and raises the count. A change rebuilds a shared array, and `own_many` copies a shared set
 * block before editing it. `MultiIndex` keeps a member count beside its persistent map of groups
 * and drops a group rather than erasing its last key. Its iterator walks groups in key order and
 * each group through a `Cursor`, so members come in ascending (key, primary key) order.
 */
#include "core/index_multi.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quill {

namespace {

// Position of the first key of [first, last) not less than `pk`.
const CompactKey* lower(const CompactKey* first, const CompactKey* last, std::string_view pk) {
  // Compares byte-wise through `view()`, so the array must already ascend in that order, as
  // `make_small` and `insert` keep it.
  return std::lower_bound(first, last, pk,
                          [](const CompactKey& a, std::string_view b) { return a.view() < b; });
}

}  // namespace

// ---- PkGroup ---------------------------------------------------------------------

PkGroup::PkGroup(CompactKey pk) { ::new (raw_) CompactKey(std::move(pk)); }

// One key is stored inline, 2 to 32 keys go into a `Small` array, and 33 or more go into a `Many`
// set. Passing `skip` equal to the size means no key is skipped.
PkGroup::PkGroup(std::vector<CompactKey>&& pks) {
  if (pks.size() == 1) {
    ::new (raw_) CompactKey(std::move(pks[0]));
  } else if (pks.size() <= kSmall) {
    set_block(make_small(pks.data(), pks.data() + pks.size(), pks.size(), nullptr, 0), kSmallTag);
  } else {
    auto* many = new Many;
    many->set = Set::build_sorted(pks.size(), [&pks](size_t i) { return std::move(pks[i]); });
    set_block(many, kManyTag);
  }
}

// The memcpy carries the block pointer and tag. For the inline form, a real `CompactKey` copy is
// then constructed over those bytes instead of reusing them as they are.
PkGroup::PkGroup(const PkGroup& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  if (tag() == kSmallTag || tag() == kManyTag) {
    retain();
  } else {
    ::new (raw_) CompactKey(other.one());
  }
}

PkGroup::PkGroup(PkGroup&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  // The moved-from group is left an empty key, which owns nothing.
  ::new (other.raw_) CompactKey();
}

PkGroup& PkGroup::operator=(const PkGroup& other) noexcept {
  if (this != &other) {
    // Building the copy before moving it in keeps the old block referenced until the new one is
    // held.
    PkGroup copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PkGroup& PkGroup::operator=(PkGroup&& other) noexcept {
  if (this != &other) {
    // Drops this group's old reference before its bytes are overwritten. The self check stops a
    // group from releasing the block it is about to copy.
    release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
    ::new (other.raw_) CompactKey();
  }
  return *this;
}

PkGroup::~PkGroup() { release(); }

void* PkGroup::block() const {
  void* block;
  std::memcpy(&block, raw_, sizeof block);
  return block;
}

void PkGroup::set_block(void* block, unsigned char tag) {
  // Zeroing first leaves bytes 8..14 free of leftover key bytes, so only the pointer and the tag
  // matter.
  std::memset(raw_, 0, sizeof raw_);
  std::memcpy(raw_, &block, sizeof block);
  raw_[15] = tag;
}

void PkGroup::retain() const {
  // A relaxed increment is enough because the caller already holds a reference, so the block
  // cannot be freed meanwhile.
  if (tag() == kSmallTag)
    static_cast<Small*>(block())->refs.fetch_add(1, std::memory_order_relaxed);
  else
    static_cast<Many*>(block())->refs.fetch_add(1, std::memory_order_relaxed);
}

// The group is left as an empty inline key afterwards, so every caller must follow with
// `set_block` or an overwrite.
void PkGroup::release() noexcept {
  if (tag() == kSmallTag) {
    release_small(static_cast<Small*>(block()));
  } else if (tag() == kManyTag) {
    auto* many = static_cast<Many*>(block());
    if (many->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete many;
  } else {
    one().~CompactKey();
  }
  ::new (raw_) CompactKey();
}

PkGroup::Small* PkGroup::make_small(const CompactKey* first, const CompactKey* last, size_t skip,
                                    const CompactKey* extra, size_t extra_at) {
  // Copies [first, last) but the key at index `skip` (none when past the
  // end), with `extra` (when given) put at index `extra_at` of the result.
  const size_t count = static_cast<size_t>(last - first) - (skip < static_cast<size_t>(last - first) ? 1 : 0) +
                       (extra ? 1 : 0);
  void* memory = ::operator new(sizeof(Small) + count * sizeof(CompactKey));
  auto* small = ::new (memory) Small;
  small->count = static_cast<uint32_t>(count);
  CompactKey* out = small->keys();
  size_t n = 0;
  for (size_t i = 0; first + i != last; ++i) {
    // The extra key goes in before the source key that would land at `extra_at`. The check after
    // the loop covers `extra_at` at the very end.
    if (extra && n == extra_at) ::new (out + n++) CompactKey(*extra);
    if (i == skip) continue;
    ::new (out + n++) CompactKey(first[i]);
  }
  if (extra && n == extra_at) ::new (out + n++) CompactKey(*extra);
  return small;
}

void PkGroup::release_small(Small* small) noexcept {
  if (small->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The keys and the header were placement-constructed in raw memory, so each is destroyed by hand
  // before the memory is freed.
  for (uint32_t i = 0; i < small->count; ++i) small->keys()[i].~CompactKey();
  small->~Small();
  ::operator delete(static_cast<void*>(small));
}

PkGroup::Many& PkGroup::own_many() {
  auto* many = static_cast<Many*>(block());
  // A count of 1 means no other map version holds this set, so it can be edited in place.
  if (many->refs.load(std::memory_order_acquire) == 1) return *many;
  auto* copy = new Many;
  // The copy shares the set's nodes. `release` then drops this group's reference to the old block,
  // which other holders keep.
  copy->set = many->set;
  release();
  set_block(copy, kManyTag);
  return *copy;
}

size_t PkGroup::size() const {
  if (tag() == kSmallTag) return static_cast<const Small*>(block())->count;
  if (tag() == kManyTag) return static_cast<const Many*>(block())->set.size();
  return 1;
}

bool PkGroup::contains(std::string_view pk) const {
  if (tag() == kSmallTag) {
    const auto* small = static_cast<const Small*>(block());
    const CompactKey* end = small->keys() + small->count;
    const CompactKey* at = lower(small->keys(), end, pk);
    return at != end && at->view() == pk;
  }
  if (tag() == kManyTag) return static_cast<const Many*>(block())->set.contains(pk);
  return one().view() == pk;
}

std::pair<const CompactKey*, const CompactKey*> PkGroup::array_keys() const {
  if (tag() == kSmallTag) {
    const auto* small = static_cast<const Small*>(block());
    return {small->keys(), small->keys() + small->count};
  }
  return {&one(), &one() + 1};
}

bool PkGroup::insert(CompactKey pk) {
  if (tag() == kManyTag) return own_many().set.insert(std::move(pk));
  const auto [first, last] = array_keys();
  const CompactKey* at = lower(first, last, pk.view());
  // A key already present is refused, so the member count stays exact.
  if (at != last && at->view() == pk.view()) return false;
  const auto count = static_cast<size_t>(last - first);
  if (count < kSmall) {
    // Inserting "b" into [a, c]: `at` is 1 and the count 2 is below 32, which gives a new array
    // [a, b, c].
    Small* grown = make_small(first, last, count, &pk, static_cast<size_t>(at - first));
    release();
    set_block(grown, kSmallTag);
    return true;
  }
  // The 33rd key turns the array into a set.
  std::vector<CompactKey> all(first, last);
  all.insert(all.begin() + (at - first), std::move(pk));
  auto* many = new Many;
  many->set = Set::build_sorted(all.size(), [&all](size_t i) { return std::move(all[i]); });
  release();
  set_block(many, kManyTag);
  return true;
}

bool PkGroup::erase(std::string_view pk) {
  if (tag() == kManyTag) {
    const auto* many = static_cast<const Many*>(block());
    if (!many->set.contains(pk)) return false;
    // A set keeps its form while at least 33 keys remain. At 33 keys, removing one leaves 32,
    // which are rebuilt as an array.
    if (many->set.size() > kSmall + 1) return own_many().set.erase(pk);
    // Back to the array form.
    std::vector<CompactKey> rest;
    for (auto it = many->set.begin(); it != many->set.end(); ++it)
      if (it->view() != pk) rest.push_back(*it);
    PkGroup smaller(std::move(rest));
    *this = std::move(smaller);
    return true;
  }
  if (tag() != kSmallTag) return false;  // one key: the caller drops the group
  const auto* small = static_cast<const Small*>(block());
  const CompactKey* first = small->keys();
  const CompactKey* last = first + small->count;
  const CompactKey* at = lower(first, last, pk);
  if (at == last || at->view() != pk) return false;
  if (small->count == 2) {
    // Removing from two keys leaves only the other one, stored inline.
    PkGroup single(first[at == first ? 1 : 0]);
    *this = std::move(single);
    return true;
  }
  Small* shrunk = make_small(first, last, static_cast<size_t>(at - first), nullptr, 0);
  release();
  set_block(shrunk, kSmallTag);
  return true;
}

PkGroup::Cursor PkGroup::seek(std::string_view from) const {
  Cursor c;
  if (tag() == kManyTag) {
    const Set& set = static_cast<const Many*>(block())->set;
    c.in_set_ = true;
    c.it_ = set.lower_bound(from);
    c.set_end_ = set.end();
    if (c.it_ != c.set_end_) c.at_ = &*c.it_;
    return c;
  }
  const auto [first, last] = array_keys();
  const CompactKey* at = lower(first, last, from);
  // A null `at_` marks the cursor done when every key is below `from`.
  if (at != last) c.at_ = at;
  c.array_end_ = last;
  return c;
}

void PkGroup::Cursor::next() {
  if (in_set_) {
    ++it_;
    at_ = it_ == set_end_ ? nullptr : &*it_;
    return;
  }
  ++at_;
  if (at_ == array_end_) at_ = nullptr;
}

// ---- MultiIndex ------------------------------------------------------------------

bool MultiIndex::contains(const MemberView& member) const {
  const PkGroup* group = groups_.find(member.first);
  return group && group->contains(member.second);
}

bool MultiIndex::insert(Member member) {
  // A new key creates a one-key group. `size_` grows only when a member was actually added.
  if (PkGroup* group = groups_.find_mutable(member.first.view())) {
    if (!group->insert(std::move(member.second))) return false;
  } else {
    groups_.set(std::move(member.first), PkGroup(std::move(member.second)));
  }
  ++size_;
  return true;
}

bool MultiIndex::erase(const MemberView& member) {
  const PkGroup* group = groups_.find(member.first);
  if (!group || !group->contains(member.second)) return false;
  // `PkGroup::erase` refuses a group's last key, so a one-key group is removed from the map here
  // instead.
  if (group->size() == 1) {
    groups_.erase(member.first);
  } else {
    groups_.find_mutable(member.first)->erase(member.second);
  }
  --size_;
  return true;
}

MultiIndex::const_iterator MultiIndex::lower_bound(const MemberView& member) const {
  // `from` applies only when a group holds exactly this key. Otherwise the bound lands on a
  // greater key whose primary keys all follow the member. For example, ("b", "x") with groups "a"
  // and "c" starts at the first primary key of "c".
  return const_iterator(groups_.lower_bound(member.first), groups_.end(),
                        groups_.find(member.first) ? member.second : std::string_view());
}

MultiIndex::const_iterator::const_iterator(Outer outer, Outer end, std::string_view from)
    : outer_(outer), end_(end) {
  settle(from);
}

void MultiIndex::const_iterator::settle(std::string_view from) {
  item_.reset();
  // `from` is cleared after the first group, so each later group starts at its first key. Groups
  // whose keys all lie below `from` are skipped.
  for (; outer_ != end_; ++outer_, from = {}) {
    cursor_ = outer_->value.seek(from);
    if (!cursor_.done()) {
      item_.emplace(Item{outer_->key, cursor_.key()});
      return;
    }
  }
}

MultiIndex::const_iterator& MultiIndex::const_iterator::operator++() {
  cursor_.next();
  if (!cursor_.done()) {
    item_.emplace(Item{outer_->key, cursor_.key()});
    return *this;
  }
  // When the current group is used up, iteration moves on to the first key of the next group.
  ++outer_;
  settle({});
  return *this;
}

}  // namespace quill
