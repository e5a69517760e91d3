// A persistent ordered map: a B+tree whose nodes are shared between versions.
//
//   PersistentMap<std::string, RowRef> rows;
//   rows.set("k1", r1);
//   PersistentMap<std::string, RowRef> snapshot = rows;  // O(1): shares the root
//   rows.erase("k1");        // copies only the root-to-leaf path; snapshot keeps k1
//
// Copying a map shares its root, so copies are O(1) and two copies never see
// each other's later changes. A change copies the nodes on its root-to-leaf
// path that are shared with another version and changes the others in place,
// so a map that shares nothing (a bulk load) costs what an ordinary B-tree
// costs, and one that shares everything with a snapshot pays O(log n) node
// copies per change.
//
// Threads: maps that share nodes may be used from different threads at once
// (reading one, changing another, destroying a third); reference counts are
// atomic. One map object is not synchronised: publishing a copy to another
// thread needs the usual hand-over (a mutex, or an atomic shared pointer).
//
// Iterators and pointers returned by `find` stay valid until the map they
// came from is changed, assigned or destroyed; another copy keeps its own
// nodes alive, so iterating a copy is unaffected by changes to the original.
//
// Copying or moving K and V must not throw other than by running out of
// memory; the changing operations are noexcept, so that ends the process
// instead of leaving a half-changed tree.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/util/persistent_map_nodes.h"

namespace quill {

namespace pmap_detail {

template <class C>
concept TransparentCompare = requires { typename C::is_transparent; };

// A key type usable for lookups: the map's key itself, or anything the
// comparator compares with it when the comparator is transparent.
template <class Q, class K, class C>
concept LookupKey = std::same_as<Q, K> || TransparentCompare<C>;

// Fan-outs measured on string keys (see persistent_map_bench.cc): 32 entries
// per leaf and 32 children per inner node balance lookup depth against the
// cost of copying a node on a shared path.
inline constexpr std::size_t kDefaultLeafCapacity = 32;
inline constexpr std::size_t kDefaultInnerCapacity = 32;

}  // namespace pmap_detail

template <class K, class V, class Compare = std::less<>,
          std::size_t LeafCapacity = pmap_detail::kDefaultLeafCapacity,
          std::size_t InnerCapacity = pmap_detail::kDefaultInnerCapacity>
class PersistentMap {
  using Nodes = pmap_detail::Nodes<K, V, LeafCapacity, InnerCapacity>;
  using Node = pmap_detail::NodeHeader;
  using Leaf = typename Nodes::Leaf;
  using Inner = typename Nodes::Inner;

  // Every leaf but the last holds at least kLeafMin entries and every inner
  // node but the root at least kInnerMin children; the root, when inner, has
  // at least two. The last leaf may hold fewer because a leaf that overflows
  // by an append at the very end of the map keeps all its entries and starts
  // a new leaf with one, so ascending loads fill their leaves.
  static constexpr std::size_t kLeafMin = LeafCapacity / 2;
  static constexpr std::size_t kInnerMin = InnerCapacity / 2;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = MapEntry<K, V>;
  using key_compare = Compare;
  using size_type = std::size_t;

  // Largest possible height (levels, leaves included) of a map of at most
  // 2^64 entries: below the root every inner node has at least kInnerMin
  // children, and the subtree of the root's first child holds no short leaf.
  static constexpr std::size_t kMaxHeight = 2 + 64 / (std::bit_width(kInnerMin) - 1);

  class const_iterator;
  using iterator = const_iterator;

  PersistentMap() = default;
  explicit PersistentMap(Compare compare) : compare_(std::move(compare)) {}

  PersistentMap(const PersistentMap& other)
      : root_(other.root_), size_(other.size_), height_(other.height_), compare_(other.compare_) {
    if (root_ != nullptr) pmap_detail::retain(root_);
  }
  PersistentMap(PersistentMap&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        height_(std::exchange(other.height_, 0)),
        compare_(other.compare_) {}
  PersistentMap& operator=(const PersistentMap& other) {
    PersistentMap copy(other);
    swap(copy);
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    PersistentMap taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~PersistentMap() { Nodes::release(root_); }

  void swap(PersistentMap& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
    std::swap(height_, other.height_);
    std::swap(compare_, other.compare_);
  }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Levels of the tree, leaves included; 0 when empty.
  size_type height() const { return height_; }

  const V* find(const K& key) const { return find_impl(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  const V* find(const Q& key) const {
    return find_impl(key);
  }

  bool contains(const K& key) const { return find_impl(key) != nullptr; }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  bool contains(const Q& key) const {
    return find_impl(key) != nullptr;
  }

  // Inserts `key` or replaces its value. Returns whether it was inserted.
  bool set(K key, V value) noexcept { return put<true>(std::move(key), std::move(value)) == nullptr; }

  // Inserts `key` or replaces its value, as `set`, and hands back the value
  // a replace took out: moved into `replaced`, which is left as it was when
  // `key` was inserted. Returns whether it was inserted. One descent, where
  // find-then-set takes two.
  bool exchange(K key, V value, V& replaced) noexcept {
    return put<true>(std::move(key), std::move(value), &replaced) == nullptr;
  }

  // Inserts `key` with `value` when absent and returns nullptr; when present,
  // keeps the value held and returns it (valid until the next change of this
  // map). One descent either way, where find-then-set takes two.
  const V* insert_or_get(K key, V value) noexcept {
    return put<false>(std::move(key), std::move(value));
  }

  // Removes `key`. Returns whether it was present. A miss copies nothing.
  bool erase(const K& key) noexcept { return erase_impl(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  bool erase(const Q& key) noexcept {
    return erase_impl(key);
  }

  // The value of `key`, changeable in place, or nullptr when absent. Makes
  // the path to it private to this map first (a miss copies nothing). Valid
  // until the next change of this map.
  V* find_mutable(const K& key) noexcept { return find_mutable_impl(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  V* find_mutable(const Q& key) noexcept {
    return find_mutable_impl(key);
  }

  void clear() noexcept { PersistentMap().swap(*this); }

  // Builds a map of `n` entries in one bottom-up pass: `make(i)` gives the
  // i-th entry, and the keys of i = 0, 1, ... must be strictly ascending
  // (the caller checks; the map is unsound otherwise). Linear in n, with no
  // search and no copy: each level's nodes are filled evenly, so every node
  // holds at least half its capacity and the shape is one `set` would allow.
  template <class Make>
  static PersistentMap build_sorted(std::size_t n, Make&& make, Compare compare = Compare());

  const_iterator begin() const {
    const_iterator it(root_, height_);
    if (root_ != nullptr) it.descend_first(root_, 0);
    return it;
  }
  const_iterator end() const { return const_iterator(root_, height_); }

  // First entry whose key is not less than `key`.
  const_iterator lower_bound(const K& key) const { return bound<false>(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  const_iterator lower_bound(const Q& key) const {
    return bound<false>(key);
  }
  // First entry whose key is greater than `key`.
  const_iterator upper_bound(const K& key) const { return bound<true>(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  const_iterator upper_bound(const Q& key) const {
    return bound<true>(key);
  }

  // Calls `fn(const value_type&)` for each entry between the bounds, in key
  // order. A null bound is open; each bound is included or excluded as its
  // flag says. When `fn` returns bool, false stops the scan. Bounds of a
  // type other than K need it named: `for_each_range<std::string_view>(...)`.
  template <class Q = K, class Fn>
  void for_each_range(const std::type_identity_t<Q>* lower, bool lower_inclusive,
                      const std::type_identity_t<Q>* upper, bool upper_inclusive, Fn&& fn) const;

  // Equal sizes and, in order, equivalent keys with equal values. Maps that
  // share their root compare equal without a walk.
  friend bool operator==(const PersistentMap& a, const PersistentMap& b)
    requires std::equality_comparable<V>
  {
    if (a.root_ == b.root_) return true;
    if (a.size_ != b.size_) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (a.compare_(i->key, j->key) || a.compare_(j->key, i->key) || !(i->value == j->value)) {
        return false;
      }
    }
    return true;
  }

  // Checks the tree's shape: key order within and across nodes, separator
  // bounds, fill levels, uniform depth and the entry count. Returns "" when
  // sound, else the first fault found. Walks the whole tree; for tests.
  std::string structure_fault() const;

 private:
  struct Path {
    std::array<Inner*, kMaxHeight> nodes;
    std::array<std::size_t, kMaxHeight> index;
    std::size_t depth = 0;
  };

  // Index of the child of `in` whose key range holds `key`.
  template <class Q>
  std::size_t child_index(const Inner& in, const Q& key) const {
    std::size_t lo = 0, hi = in.key_count();
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (compare_(key, in.keys[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // First position in `leaf` whose key is not less than `key` (or, with
  // kUpper, greater than `key`).
  template <bool kUpper, class Q>
  std::size_t leaf_bound(const Leaf& leaf, const Q& key) const {
    std::size_t lo = 0, hi = leaf.count;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      bool before = kUpper ? !compare_(key, leaf.entries[mid].key) : compare_(leaf.entries[mid].key, key);
      if (before) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Asks for the cache lines of `bytes` bytes at `at` at once, so a search
  // through a node that is not in cache waits for one round of misses
  // rather than one miss per step.
  static void fetch(const void* at, std::size_t bytes) {
    const char* p = static_cast<const char*>(at);
    for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(p + line);
  }

  template <class Q>
  const Leaf* leaf_for(const Q& key) const {
    const Node* n = root_;
    for (std::size_t level = 1; level < height_; ++level) {
      const Inner* in = Nodes::inner(n);
      fetch(&in->keys, in->key_count() * sizeof(K));
      n = in->children[child_index(*in, key)];
    }
    const Leaf* leaf = Nodes::leaf(n);
    fetch(&leaf->entries, leaf->count * sizeof(MapEntry<K, V>));
    return leaf;
  }

  template <class Q>
  const V* find_impl(const Q& key) const {
    if (root_ == nullptr) return nullptr;
    const Leaf* leaf = leaf_for(key);
    std::size_t pos = leaf_bound<false>(*leaf, key);
    if (pos < leaf->count && !compare_(key, leaf->entries[pos].key)) return &leaf->entries[pos].value;
    return nullptr;
  }

  template <bool kUpper, class Q>
  const_iterator bound(const Q& key) const {
    const_iterator it(root_, height_);
    if (root_ == nullptr) return it;
    const Node* n = root_;
    for (std::size_t level = 0; level + 1 < height_; ++level) {
      const Inner* in = Nodes::inner(n);
      fetch(&in->keys, in->key_count() * sizeof(K));
      std::size_t i = child_index(*in, key);
      it.inner_[level] = in;
      it.index_[level] = static_cast<std::uint16_t>(i);
      n = in->children[i];
    }
    it.leaf_ = Nodes::leaf(n);
    fetch(&it.leaf_->entries, it.leaf_->count * sizeof(MapEntry<K, V>));
    it.pos_ = leaf_bound<kUpper>(*it.leaf_, key);
    if (it.pos_ == it.leaf_->count) it.next_leaf();
    return it;
  }

  // Descends to the leaf for `key`, making every node on the way private to
  // this map. Records the inner nodes and child indices in `path`; `last`
  // tells whether the leaf is the map's last.
  template <class Q>
  Leaf* unshare_path(const Q& key, Path& path, bool& last) {
    Node* n = Nodes::unshare(root_);
    last = true;
    for (std::size_t level = 1; level < height_; ++level) {
      Inner* in = Nodes::inner(n);
      fetch(&in->keys, in->key_count() * sizeof(K));
      std::size_t i = child_index(*in, key);
      last = last && i + 1 == in->count;
      path.nodes[path.depth] = in;
      path.index[path.depth] = i;
      ++path.depth;
      n = Nodes::unshare(in->children[i]);
    }
    return Nodes::leaf(n);
  }

  template <class Q>
  V* find_mutable_impl(const Q& key) {
    if (find_impl(key) == nullptr) return nullptr;
    Path path;
    bool last;
    Leaf* leaf = unshare_path(key, path, last);
    return &leaf->entries[leaf_bound<false>(*leaf, key)].value;
  }

  template <class Q>
  bool erase_impl(const Q& key);

  // Inserts `key`, or finds it and (when kReplace) replaces its value.
  // Returns the value held under `key` when it was present, else nullptr;
  // a replaced value is moved into `*replaced` when that is given.
  template <bool kReplace>
  V* put(K key, V value, V* replaced = nullptr) noexcept;

  // Restores the fill of parent->children[i], which fell below its minimum,
  // by merging it with a neighbour or taking one entry from it.
  void rebalance(Inner* parent, std::size_t i);

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  std::size_t height_ = 0;
  [[no_unique_address]] Compare compare_;
};

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
class PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::const_iterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = MapEntry<K, V>;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = const value_type&;

  const_iterator() = default;

  reference operator*() const { return leaf_->entries[pos_]; }
  pointer operator->() const { return &leaf_->entries[pos_]; }
  const K& key() const { return leaf_->entries[pos_].key; }
  const V& value() const { return leaf_->entries[pos_].value; }

  const_iterator& operator++() {
    if (++pos_ == leaf_->count) next_leaf();
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
  }
  // Decrementing end() yields the last entry; decrementing begin() is
  // undefined.
  const_iterator& operator--() {
    if (leaf_ == nullptr) {
      descend_last(root_, 0);
    } else if (pos_ > 0) {
      --pos_;
    } else {
      prev_leaf();
    }
    return *this;
  }
  const_iterator operator--(int) {
    const_iterator old = *this;
    --*this;
    return old;
  }

  friend bool operator==(const const_iterator& a, const const_iterator& b) {
    return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
  }

 private:
  friend class PersistentMap;

  // The end position of the tree at `root`.
  const_iterator(const Node* root, std::size_t height) : root_(root), height_(height) {}

  // Positions on the first entry under `n`, a node at depth `level`.
  void descend_first(const Node* n, std::size_t level) {
    for (; level + 1 < height_; ++level) {
      const Inner* in = Nodes::inner(n);
      inner_[level] = in;
      index_[level] = 0;
      n = in->children[0];
    }
    leaf_ = Nodes::leaf(n);
    pos_ = 0;
  }

  void descend_last(const Node* n, std::size_t level) {
    for (; level + 1 < height_; ++level) {
      const Inner* in = Nodes::inner(n);
      inner_[level] = in;
      index_[level] = static_cast<std::uint16_t>(in->count - 1u);
      n = in->children[index_[level]];
    }
    leaf_ = Nodes::leaf(n);
    pos_ = leaf_->count - 1u;
  }

  // Moves to the first entry of the next leaf, or to the end.
  void next_leaf() {
    for (std::size_t level = height_ - 1; level-- > 0;) {
      if (index_[level] + 1 < inner_[level]->count) {
        ++index_[level];
        descend_first(inner_[level]->children[index_[level]], level + 1);
        return;
      }
    }
    leaf_ = nullptr;
    pos_ = 0;
  }

  void prev_leaf() {
    for (std::size_t level = height_ - 1; level-- > 0;) {
      if (index_[level] > 0) {
        --index_[level];
        descend_last(inner_[level]->children[index_[level]], level + 1);
        return;
      }
    }
    assert(false && "decremented begin()");
  }

  const Node* root_ = nullptr;
  std::size_t height_ = 0;
  // The inner nodes on the path to leaf_ (depth 0 is the root) and the child
  // taken at each.
  std::array<const Inner*, kMaxHeight> inner_{};
  std::array<std::uint16_t, kMaxHeight> index_{};
  const Leaf* leaf_ = nullptr;  // null at the end
  std::size_t pos_ = 0;
};

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
template <bool kReplace>
V* PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::put(K key, V value,
                                                                  V* replaced) noexcept {
  if (root_ == nullptr) {
    Leaf* leaf = new Leaf;
    leaf->entries.construct(0, value_type{std::move(key), std::move(value)});
    leaf->count = 1;
    root_ = leaf;
    height_ = 1;
    size_ = 1;
    return nullptr;
  }
  Path path;
  bool last;
  Leaf* leaf = unshare_path(key, path, last);
  std::size_t pos = leaf_bound<false>(*leaf, key);
  if (pos < leaf->count && !compare_(key, leaf->entries[pos].key)) {
    if constexpr (kReplace) {
      if (replaced != nullptr) *replaced = std::move(leaf->entries[pos].value);
      leaf->entries[pos].value = std::move(value);
    }
    return &leaf->entries[pos].value;
  }
  leaf->entries.insert(leaf->count, pos, value_type{std::move(key), std::move(value)});
  ++leaf->count;
  ++size_;
  if (leaf->count <= LeafCapacity) return nullptr;

  // Split the leaf; an append at the end of the map keeps the full leaf.
  std::size_t keep = last && pos == LeafCapacity ? LeafCapacity : (LeafCapacity + 1) / 2;
  Leaf* right = new Leaf;
  right->entries.move_in(0, leaf->entries, keep, leaf->count - keep);
  right->count = static_cast<std::uint16_t>(leaf->count - keep);
  leaf->count = static_cast<std::uint16_t>(keep);
  K separator = right->entries[0].key;
  Node* split_off = right;

  // Hand the new node to the parents, splitting those that overflow.
  while (path.depth > 0) {
    --path.depth;
    Inner* in = path.nodes[path.depth];
    in->insert_child(path.index[path.depth] + 1, std::move(separator), split_off);
    if (in->count <= InnerCapacity) return nullptr;
    std::size_t keep_children = (InnerCapacity + 1) / 2;
    std::size_t moved = in->count - keep_children;
    Inner* sibling = new Inner;
    sibling->keys.move_in(0, in->keys, keep_children, moved - 1);
    for (std::size_t i = 0; i < moved; ++i) sibling->children[i] = in->children[keep_children + i];
    sibling->count = static_cast<std::uint16_t>(moved);
    separator = std::move(in->keys[keep_children - 1]);
    in->keys.destroy(keep_children - 1);
    in->count = static_cast<std::uint16_t>(keep_children);
    split_off = sibling;
  }
  Inner* root = new Inner;
  root->children[0] = root_;
  root->children[1] = split_off;
  root->keys.construct(0, std::move(separator));
  root->count = 2;
  root_ = root;
  ++height_;
  assert(height_ <= kMaxHeight);
  return nullptr;
}

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
template <class Make>
PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>
PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::build_sorted(std::size_t n, Make&& make,
                                                                       Compare compare) {
  PersistentMap map(std::move(compare));
  if (n == 0) return map;
  // `level` holds the nodes of the level being built, `lows[k]` the least
  // key under level[k + 1]: the separator its parent puts before it.
  std::vector<Node*> level;
  std::vector<K> lows;
  const std::size_t leaves = (n + LeafCapacity - 1) / LeafCapacity;
  level.reserve(leaves);
  lows.reserve(leaves - 1);
  std::size_t next = 0;
  for (std::size_t l = 0; l < leaves; ++l) {
    const std::size_t count = n / leaves + (l < n % leaves ? 1 : 0);
    Leaf* leaf = new Leaf;
    for (std::size_t j = 0; j < count; ++j) {
      leaf->entries.construct(j, make(next++));
      leaf->count = static_cast<std::uint16_t>(j + 1);
    }
    if (l > 0) lows.push_back(leaf->entries[0].key);
    level.push_back(leaf);
  }
  std::size_t height = 1;
  while (level.size() > 1) {
    const std::size_t children = level.size();
    const std::size_t parents = (children + InnerCapacity - 1) / InnerCapacity;
    std::vector<Node*> upper;
    std::vector<K> upper_lows;
    upper.reserve(parents);
    upper_lows.reserve(parents - 1);
    std::size_t child = 0;
    for (std::size_t p = 0; p < parents; ++p) {
      const std::size_t count = children / parents + (p < children % parents ? 1 : 0);
      Inner* in = new Inner;
      // The least key under this parent is that of its first child.
      if (p > 0) upper_lows.push_back(std::move(lows[child - 1]));
      for (std::size_t j = 0; j < count; ++j, ++child) {
        in->children[j] = level[child];
        if (j > 0) in->keys.construct(j - 1, std::move(lows[child - 1]));
        in->count = static_cast<std::uint16_t>(j + 1);
      }
      upper.push_back(in);
    }
    level = std::move(upper);
    lows = std::move(upper_lows);
    ++height;
  }
  map.root_ = level[0];
  map.size_ = n;
  map.height_ = height;
  return map;
}

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
template <class Q>
bool PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::erase_impl(const Q& key) {
  if (find_impl(key) == nullptr) return false;
  Path path;
  bool last;
  Leaf* leaf = unshare_path(key, path, last);
  leaf->entries.erase(leaf->count, leaf_bound<false>(*leaf, key));
  --leaf->count;
  if (--size_ == 0) {
    clear();
    return true;
  }
  const Node* node = leaf;
  while (path.depth > 0 && node->count < (node->leaf ? kLeafMin : kInnerMin)) {
    --path.depth;
    rebalance(path.nodes[path.depth], path.index[path.depth]);
    node = path.nodes[path.depth];
  }
  // A root left with one child gives way to it (the root is private here).
  if (height_ > 1 && root_->count == 1) {
    Inner* old = Nodes::inner(root_);
    root_ = old->children[0];
    old->count = 0;
    delete old;
    --height_;
  }
  return true;
}

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
void PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::rebalance(Inner* parent, std::size_t i) {
  std::size_t l = i > 0 ? i - 1 : 0;
  Node* left = Nodes::unshare(parent->children[l]);
  Node* right = Nodes::unshare(parent->children[l + 1]);
  K& separator = parent->keys[l];

  if (left->leaf) {
    Leaf* a = Nodes::leaf(left);
    Leaf* b = Nodes::leaf(right);
    if (a->count + b->count <= LeafCapacity) {
      a->entries.move_in(a->count, b->entries, 0, b->count);
      a->count = static_cast<std::uint16_t>(a->count + b->count);
      b->count = 0;
      parent->erase_child(l + 1);
      delete b;
    } else if (l + 1 == i) {
      b->entries.insert(b->count, 0, std::move(a->entries[a->count - 1u]));
      ++b->count;
      a->entries.destroy(--a->count);
      separator = b->entries[0].key;
    } else {
      a->entries.construct(a->count, std::move(b->entries[0]));
      ++a->count;
      b->entries.erase(b->count, 0);
      --b->count;
      separator = b->entries[0].key;
    }
    return;
  }

  Inner* a = Nodes::inner(left);
  Inner* b = Nodes::inner(right);
  if (a->count + b->count <= InnerCapacity) {
    a->keys.construct(a->key_count(), std::move(separator));
    a->keys.move_in(a->count, b->keys, 0, b->key_count());
    for (std::size_t j = 0; j < b->count; ++j) a->children[a->count + j] = b->children[j];
    a->count = static_cast<std::uint16_t>(a->count + b->count);
    b->count = 0;
    parent->erase_child(l + 1);
    delete b;
  } else if (l + 1 == i) {
    // The right node takes the left one's last child.
    b->keys.insert(b->key_count(), 0, std::move(separator));
    for (std::size_t j = b->count; j > 0; --j) b->children[j] = b->children[j - 1];
    b->children[0] = a->children[a->count - 1u];
    ++b->count;
    separator = std::move(a->keys[a->key_count() - 1]);
    a->keys.destroy(a->key_count() - 1);
    --a->count;
  } else {
    // The left node takes the right one's first child.
    a->keys.construct(a->key_count(), std::move(separator));
    a->children[a->count] = b->children[0];
    ++a->count;
    separator = std::move(b->keys[0]);
    b->keys.erase(b->key_count(), 0);
    for (std::size_t j = 0; j + 1 < b->count; ++j) b->children[j] = b->children[j + 1];
    --b->count;
  }
}

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
template <class Q, class Fn>
void PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::for_each_range(
    const std::type_identity_t<Q>* lower, bool lower_inclusive, const std::type_identity_t<Q>* upper,
    bool upper_inclusive, Fn&& fn) const {
  const_iterator it = lower == nullptr ? begin() : lower_inclusive ? bound<false>(*lower) : bound<true>(*lower);
  for (; it.leaf_ != nullptr; ++it) {
    if (upper != nullptr && (upper_inclusive ? compare_(*upper, it->key) : !compare_(it->key, *upper))) return;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const value_type&>, bool>) {
      if (!fn(*it)) return;
    } else {
      fn(*it);
    }
  }
}

template <class K, class V, class Compare, std::size_t LeafCapacity, std::size_t InnerCapacity>
std::string PersistentMap<K, V, Compare, LeafCapacity, InnerCapacity>::structure_fault() const {
  if (root_ == nullptr) return size_ == 0 && height_ == 0 ? "" : "empty tree with a size or height";
  struct Frame {
    const Node* node;
    std::size_t depth;
    const K* low;   // every key under node is >= *low (null: unbounded)
    const K* high;  // every key under node is < *high (null: unbounded)
  };
  std::vector<Frame> stack{{root_, 0, nullptr, nullptr}};
  std::size_t entries = 0;
  const K* previous = nullptr;  // last key seen, in order
  bool last_leaf_seen = false;
  // Depth-first, children pushed in reverse so leaves come out in order.
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.node->refs.load(std::memory_order_relaxed) == 0) return "node with no references";
    if (f.depth + 1 == height_) {
      if (!f.node->leaf) return "inner node at leaf depth";
      const Leaf* leaf = Nodes::leaf(f.node);
      if (leaf->count == 0 || leaf->count > LeafCapacity) return "leaf count out of range";
      if (last_leaf_seen) return "short leaf before the last";
      if (leaf->count < kLeafMin && f.node != root_) last_leaf_seen = true;
      for (std::size_t i = 0; i < leaf->count; ++i) {
        const K& k = leaf->entries[i].key;
        if (previous != nullptr && !compare_(*previous, k)) return "keys out of order";
        if (f.low != nullptr && compare_(k, *f.low)) return "key below its separator";
        if (f.high != nullptr && !compare_(k, *f.high)) return "key not below its separator";
        previous = &k;
      }
      entries += leaf->count;
      continue;
    }
    if (f.node->leaf) return "leaf above leaf depth";
    const Inner* in = Nodes::inner(f.node);
    std::size_t min_children = f.node == root_ ? 2 : kInnerMin;
    if (in->count < min_children || in->count > InnerCapacity) return "inner count out of range";
    for (std::size_t i = 1; i < in->key_count(); ++i) {
      if (!compare_(in->keys[i - 1], in->keys[i])) return "separators out of order";
    }
    for (std::size_t i = in->count; i-- > 0;) {
      const K* low = i == 0 ? f.low : &in->keys[i - 1];
      const K* high = i + 1 == in->count ? f.high : &in->keys[i];
      stack.push_back({in->children[i], f.depth + 1, low, high});
    }
  }
  // A short leaf is allowed only as the last one; the flag above catches a
  // later leaf, so reaching here means it was the last.
  if (entries != size_) return "size does not match the entries";
  return "";
}

// An ordered set over a `PersistentMap` with an empty value: the same
// sharing, costs and thread rules.
struct SetUnit {
  friend bool operator==(SetUnit, SetUnit) { return true; }
};

template <class K, class Compare = std::less<>,
          std::size_t LeafCapacity = pmap_detail::kDefaultLeafCapacity,
          std::size_t InnerCapacity = pmap_detail::kDefaultInnerCapacity>
class PersistentSet {
  using Map = PersistentMap<K, SetUnit, Compare, LeafCapacity, InnerCapacity>;

 public:
  using key_type = K;
  using value_type = K;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using pointer = const K*;
    using reference = const K&;

    const_iterator() = default;
    reference operator*() const { return it_.key(); }
    pointer operator->() const { return &it_.key(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class PersistentSet;
    explicit const_iterator(typename Map::const_iterator it) : it_(it) {}
    typename Map::const_iterator it_;
  };
  using iterator = const_iterator;

  PersistentSet() = default;
  explicit PersistentSet(Compare compare) : map_(std::move(compare)) {}

  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  bool contains(const K& key) const { return map_.contains(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  bool contains(const Q& key) const {
    return map_.contains(key);
  }

  // As PersistentMap::build_sorted, with `make(i)` giving the i-th key.
  template <class Make>
  static PersistentSet build_sorted(std::size_t n, Make&& make, Compare compare = Compare()) {
    PersistentSet set;
    set.map_ = Map::build_sorted(
        n, [&make](std::size_t i) { return MapEntry<K, SetUnit>{make(i), SetUnit{}}; },
        std::move(compare));
    return set;
  }

  // Returns whether `key` was absent.
  bool insert(K key) noexcept { return map_.insert_or_get(std::move(key), SetUnit{}) == nullptr; }
  bool erase(const K& key) noexcept { return map_.erase(key); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  bool erase(const Q& key) noexcept {
    return map_.erase(key);
  }
  void clear() noexcept { map_.clear(); }

  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }
  const_iterator lower_bound(const K& key) const { return const_iterator(map_.lower_bound(key)); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  const_iterator lower_bound(const Q& key) const {
    return const_iterator(map_.lower_bound(key));
  }
  const_iterator upper_bound(const K& key) const { return const_iterator(map_.upper_bound(key)); }
  template <class Q>
    requires pmap_detail::LookupKey<Q, K, Compare>
  const_iterator upper_bound(const Q& key) const {
    return const_iterator(map_.upper_bound(key));
  }

  // As PersistentMap::for_each_range, with `fn(const K&)`.
  template <class Q = K, class Fn>
  void for_each_range(const std::type_identity_t<Q>* lower, bool lower_inclusive,
                      const std::type_identity_t<Q>* upper, bool upper_inclusive, Fn&& fn) const {
    map_.template for_each_range<Q>(lower, lower_inclusive, upper, upper_inclusive,
                                    [&fn](const MapEntry<K, SetUnit>& e) { return fn(e.key); });
  }

  friend bool operator==(const PersistentSet& a, const PersistentSet& b) { return a.map_ == b.map_; }

  std::string structure_fault() const { return map_.structure_fault(); }

 private:
  Map map_;
};

}  // namespace quill
