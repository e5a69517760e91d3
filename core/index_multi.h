// The entries of a non-unique index: each key once, with the group of
// primary keys that hold it.
//
// Stored as (key, primary key) pairs, every entry would carry its key; a
// key held by many rows (an age, a status) is stored once here, and each
// further row costs one 16-byte primary key.
//
// A group (`PkGroup`, 16 bytes) takes one of three forms by its size:
//   one          the primary key itself, a `CompactKey` in the 16 bytes;
//   2 .. kSmall  a shared, immutable sorted array of primary keys (changed
//                by copying: at most kSmall keys);
//   more         a shared persistent set of primary keys (changed along the
//                path it touches).
// Byte 15 tells them apart: a `CompactKey` tag (0..15 or 0x80) for one, else
// kSmallTag or kManyTag with the block pointer in bytes 0..7. Shared blocks
// are reference-counted and copied before a change when another map
// version holds them too, so the index stays persistent: a copy of the
// table shares every group, and a change copies only what it touches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/compact_key.h"
#include "core/util/persistent_map.h"

namespace quill {

class PkGroup {
 public:
  using Set = PersistentSet<CompactKey, KeyBytesLess>;
  // The largest group kept as a sorted array.
  static constexpr uint32_t kSmall = 32;

  explicit PkGroup(CompactKey pk);
  // A group of `pks`, ascending and distinct, at least one.
  explicit PkGroup(std::vector<CompactKey>&& pks);
  PkGroup(const PkGroup& other) noexcept;
  PkGroup(PkGroup&& other) noexcept;
  PkGroup& operator=(const PkGroup& other) noexcept;
  PkGroup& operator=(PkGroup&& other) noexcept;
  ~PkGroup();

  size_t size() const;
  bool contains(std::string_view pk) const;
  // Adds `pk`; returns whether it was absent.
  bool insert(CompactKey pk);
  // Removes `pk`; returns whether it was present. The last key is never
  // removed here: the caller drops the whole group instead.
  bool erase(std::string_view pk);

  // Walks the primary keys in ascending order from the first not less than
  // `from`.
  class Cursor {
   public:
    Cursor() = default;
    bool done() const { return !at_; }
    const CompactKey& key() const { return *at_; }
    void next();

   private:
    friend class PkGroup;
    const CompactKey* at_ = nullptr;
    const CompactKey* array_end_ = nullptr;  // the array forms
    Set::const_iterator it_{};               // the set form
    Set::const_iterator set_end_{};
    bool in_set_ = false;
  };
  Cursor seek(std::string_view from) const;

 private:
  static constexpr unsigned char kSmallTag = 0xFE;
  static constexpr unsigned char kManyTag = 0xFF;

  struct Small {
    std::atomic<uint32_t> refs{1};
    uint32_t count = 0;
    CompactKey* keys() { return reinterpret_cast<CompactKey*>(this + 1); }
    const CompactKey* keys() const { return reinterpret_cast<const CompactKey*>(this + 1); }
  };
  static_assert(sizeof(Small) % alignof(CompactKey) == 0);
  struct Many {
    std::atomic<uint32_t> refs{1};
    Set set;
  };

  unsigned char tag() const { return raw_[15]; }
  // The keys of a one-key or array group, ascending.
  std::pair<const CompactKey*, const CompactKey*> array_keys() const;
  CompactKey& one() { return *std::launder(reinterpret_cast<CompactKey*>(raw_)); }
  const CompactKey& one() const { return *std::launder(reinterpret_cast<const CompactKey*>(raw_)); }
  void* block() const;
  void set_block(void* block, unsigned char tag);
  void retain() const;
  void release() noexcept;

  static Small* make_small(const CompactKey* first, const CompactKey* last, size_t skip,
                           const CompactKey* extra, size_t extra_at);
  static void release_small(Small* small) noexcept;
  // The set block to change in place: this group's when it holds the only
  // reference, else a new one sharing the set's nodes.
  Many& own_many();

  alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(PkGroup) == 16);

class MultiIndex {
 public:
  // (ordered key, primary key), compared as a pair of byte strings.
  using Member = std::pair<CompactKey, CompactKey>;
  using MemberView = std::pair<std::string_view, std::string_view>;

  // Builds the index of `n` members, `make(i)` giving the i-th; members
  // must ascend strictly.
  template <class Make>
  static MultiIndex build_sorted(size_t n, Make&& make);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(const MemberView& member) const;
  // Returns whether the member was absent.
  bool insert(Member member);
  // Returns whether the member was present.
  bool erase(const MemberView& member);

  // Members in ascending order; `->first` is the key, `->second` the
  // primary key.
  class const_iterator {
   public:
    struct Item {
      const CompactKey& first;
      const CompactKey& second;
    };
    const Item& operator*() const { return *item_; }
    const Item* operator->() const { return &*item_; }
    const_iterator& operator++();
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.done() == b.done() && (a.done() || &a.item_->second == &b.item_->second);
    }

   private:
    friend class MultiIndex;
    using Outer = PersistentMap<CompactKey, PkGroup, KeyBytesLess>::const_iterator;
    const_iterator(Outer outer, Outer end, std::string_view from);
    bool done() const { return !item_.has_value(); }
    // Settles on the first primary key at or after `from` in the current
    // group, or in the next non-empty group.
    void settle(std::string_view from);

    Outer outer_;
    Outer end_;
    PkGroup::Cursor cursor_;
    std::optional<Item> item_;
  };

  const_iterator begin() const { return const_iterator(groups_.begin(), groups_.end(), {}); }
  const_iterator end() const { return const_iterator(groups_.end(), groups_.end(), {}); }
  // The first member not less than `member`.
  const_iterator lower_bound(const MemberView& member) const;

  // Visits the groups whose key is below `upper` (or equal to it when
  // `upper_inclusive`; every group when there is no bound) from the
  // greatest key down, as `visit(key, group)`, until it returns false.
  template <class Visit>
  void visit_groups_descending(const std::optional<std::string_view>& upper, bool upper_inclusive,
                               Visit&& visit) const {
    auto it = !upper           ? groups_.end()
              : upper_inclusive ? groups_.upper_bound(*upper)
                                : groups_.lower_bound(*upper);
    while (it != groups_.begin()) {
      --it;
      if (!visit(it->key, it->value)) return;
    }
  }

 private:
  PersistentMap<CompactKey, PkGroup, KeyBytesLess> groups_;
  size_t size_ = 0;
};

template <class Make>
MultiIndex MultiIndex::build_sorted(size_t n, Make&& make) {
  std::vector<MapEntry<CompactKey, PkGroup>> groups;
  std::vector<CompactKey> pks;
  CompactKey key;
  auto flush = [&] {
    if (!pks.empty()) groups.push_back({std::move(key), PkGroup(std::move(pks))});
    pks.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    Member member = make(i);
    if (pks.empty() || member.first != key) {
      flush();
      key = std::move(member.first);
    }
    pks.push_back(std::move(member.second));
  }
  flush();
  MultiIndex out;
  out.size_ = n;
  out.groups_ = PersistentMap<CompactKey, PkGroup, KeyBytesLess>::build_sorted(
      groups.size(), [&groups](size_t i) { return std::move(groups[i]); });
  return out;
}

}  // namespace quill
