// Nodes of `PersistentMap`: fixed-capacity B+tree nodes with an intrusive,
// atomic reference count.
//
// A node is shared by every map version that reaches it. A node whose count
// is 1 and that is reached through a chain of such nodes from a map's root
// belongs to that map alone and may be changed in place; any other node is
// read-only and is copied before a change (`unshare`).
//
// Counting: increments are relaxed (a new reference is always made from an
// existing one); decrements are acq_rel so that the thread that frees a node
// sees every earlier use of it; the uniqueness check is an acquire load so a
// writer that finds count 1 sees the reads of the threads that dropped their
// references before it changes the node.
//
// Node memory: one allocation per node, entries held in an inline array with
// one spare slot, so an insertion can first overfill a node and then split
// it. Leaves hold the entries; inner nodes hold separator keys and child
// pointers: keys[i] separates children[i] and children[i + 1], every key
// under children[i] is less than keys[i] and every key under children[i + 1]
// is not less than it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quill {

// One key/value pair of a `PersistentMap`. `value` takes no space when `V` is
// an empty type (the sets' unit value).
template <class K, class V>
struct MapEntry {
  K key;
  [[no_unique_address]] V value;
};

namespace pmap_detail {

// Storage for up to N objects of T whose lifetimes the owner manages: the
// owner keeps slots [0, n) constructed and the rest raw.
template <class T, std::size_t N>
class Slots {
 public:
  Slots() {}  // NOLINT: leaves the storage raw on purpose
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  T& operator[](std::size_t i) { return *std::launder(reinterpret_cast<T*>(raw_ + i * sizeof(T))); }
  const T& operator[](std::size_t i) const {
    return *std::launder(reinterpret_cast<const T*>(raw_ + i * sizeof(T)));
  }

  template <class... Args>
  void construct(std::size_t i, Args&&... args) {
    ::new (static_cast<void*>(raw_ + i * sizeof(T))) T(std::forward<Args>(args)...);
  }
  void destroy(std::size_t i) { (*this)[i].~T(); }
  void destroy_range(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) destroy(i);
  }

  // With [0, n) constructed: puts `v` at `pos` and shifts [pos, n) up by one.
  void insert(std::size_t n, std::size_t pos, T&& v) {
    if (pos == n) {
      construct(n, std::move(v));
      return;
    }
    construct(n, std::move((*this)[n - 1]));
    for (std::size_t i = n - 1; i > pos; --i) (*this)[i] = std::move((*this)[i - 1]);
    (*this)[pos] = std::move(v);
  }

  // With [0, n) constructed: removes slot `pos` and shifts (pos, n) down.
  void erase(std::size_t n, std::size_t pos) {
    for (std::size_t i = pos; i + 1 < n; ++i) (*this)[i] = std::move((*this)[i + 1]);
    destroy(n - 1);
  }

  // Moves src[from, from + k) into the raw slots [to, to + k) and destroys
  // the sources.
  void move_in(std::size_t to, Slots& src, std::size_t from, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      construct(to + i, std::move(src[from + i]));
      src.destroy(from + i);
    }
  }

 private:
  alignas(T) unsigned char raw_[N * sizeof(T)];
};

struct NodeHeader {
  explicit NodeHeader(bool is_leaf) : leaf(is_leaf) {}

  mutable std::atomic<std::size_t> refs{1};
  // Entries of a leaf, children of an inner node.
  std::uint16_t count = 0;
  const bool leaf;
};

inline void retain(const NodeHeader* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }

inline bool is_unique(const NodeHeader* n) { return n->refs.load(std::memory_order_acquire) == 1; }

template <class K, class V, std::size_t LeafCap, std::size_t InnerCap>
struct Nodes {
  static_assert(LeafCap >= 3 && InnerCap >= 4, "nodes too small to stay balanced");
  static_assert(LeafCap < 0xffff && InnerCap < 0xffff, "node counts are 16-bit");

  using Entry = MapEntry<K, V>;

  struct Leaf : NodeHeader {
    Leaf() : NodeHeader(true) {}
    ~Leaf() { entries.destroy_range(0, count); }

    Slots<Entry, LeafCap + 1> entries;
  };

  struct Inner : NodeHeader {
    Inner() : NodeHeader(false) {}
    // Children are released by `release`, which bounds recursion by height.
    ~Inner() { keys.destroy_range(0, key_count()); }

    std::size_t key_count() const { return count == 0 ? 0 : count - 1u; }

    // Inserts `child` at `pos` >= 1 with `sep` as the key before it.
    void insert_child(std::size_t pos, K&& sep, NodeHeader* child) {
      keys.insert(key_count(), pos - 1, std::move(sep));
      for (std::size_t i = count; i > pos; --i) children[i] = children[i - 1];
      children[pos] = child;
      ++count;
    }

    // Removes children[pos] (pos >= 1) and the key before it; the child is
    // not released.
    void erase_child(std::size_t pos) {
      keys.erase(key_count(), pos - 1);
      for (std::size_t i = pos; i + 1 < count; ++i) children[i] = children[i + 1];
      --count;
    }

    Slots<K, InnerCap> keys;
    NodeHeader* children[InnerCap + 1];
  };

  static Leaf* leaf(NodeHeader* n) { return static_cast<Leaf*>(n); }
  static const Leaf* leaf(const NodeHeader* n) { return static_cast<const Leaf*>(n); }
  static Inner* inner(NodeHeader* n) { return static_cast<Inner*>(n); }
  static const Inner* inner(const NodeHeader* n) { return static_cast<const Inner*>(n); }

  // Drops one reference; frees the node, and releases its children, when it
  // was the last. Recursion depth is the tree height.
  static void release(const NodeHeader* n) {
    if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      delete leaf(n);
      return;
    }
    const Inner* in = inner(n);
    for (std::size_t i = 0; i < in->count; ++i) release(in->children[i]);
    delete in;
  }

  static NodeHeader* clone(const NodeHeader* n) {
    if (n->leaf) {
      const Leaf* src = leaf(n);
      Leaf* copy = new Leaf;
      for (std::size_t i = 0; i < src->count; ++i) copy->entries.construct(i, src->entries[i]);
      copy->count = src->count;
      return copy;
    }
    const Inner* src = inner(n);
    Inner* copy = new Inner;
    for (std::size_t i = 0; i < src->key_count(); ++i) copy->keys.construct(i, src->keys[i]);
    for (std::size_t i = 0; i < src->count; ++i) {
      copy->children[i] = src->children[i];
      retain(src->children[i]);
    }
    copy->count = src->count;
    return copy;
  }

  // Makes the node in `slot` private to the caller, who owns the reference
  // held in `slot`: a shared node is replaced by a copy.
  static NodeHeader* unshare(NodeHeader*& slot) {
    if (!is_unique(slot)) {
      NodeHeader* copy = clone(slot);
      release(slot);
      slot = copy;
    }
    return slot;
  }
};

}  // namespace pmap_detail
}  // namespace quill
