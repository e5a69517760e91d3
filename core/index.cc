#include "core/index.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/util/bytes.h"

namespace quill {

namespace {

constexpr uint16_t kDeltaVersion = 2;
constexpr uint32_t kMaxDeltaEntries = 1048576;
constexpr uint32_t kMaxDeltaField = 16777216;

// ---- Ordered keys -----------------------------------------------------------
//
// Each index keeps its keys in an ordered map. For a byte-ordered index the
// map key is the ScalarKey itself. For an Int64 index the map key is
//   0x01 + the value with its sign bit flipped, 8 bytes big-endian   (8-byte keys)
//   0x00 + the raw bytes                                              (any other length)
// which orders 8-byte keys numerically and keeps every key recoverable.

constexpr char kInt64Tag = 1;
constexpr char kOtherLengthTag = 0;

// The map key of a ScalarKey under an order. Allocates only for an Int64
// index key that is not 8 bytes long.
class OrderedKey {
 public:
  OrderedKey(KeyOrder order, std::string_view key) {
    if (order == KeyOrder::Bytes) {
      view_ = key;
    } else if (key.size() == 8) {
      const uint64_t v = load_u64(reinterpret_cast<const unsigned char*>(key.data())) ^ (1ULL << 63);
      buf_[0] = kInt64Tag;
      for (int i = 0; i < 8; ++i) buf_[1 + i] = static_cast<char>(v >> (56 - 8 * i));
      view_ = std::string_view(buf_, 9);
    } else {
      spill_.reserve(key.size() + 1);
      spill_.push_back(kOtherLengthTag);
      spill_.append(key);
      view_ = spill_;
    }
  }
  OrderedKey(const OrderedKey&) = delete;
  OrderedKey& operator=(const OrderedKey&) = delete;

  std::string_view view() const { return view_; }
  CompactKey compact() const { return CompactKey(view_); }

 private:
  char buf_[9];
  std::string spill_;
  std::string_view view_;
};

// The ScalarKey of a map key; the inverse of OrderedKey.
class RawKey {
 public:
  RawKey(KeyOrder order, std::string_view ordered) {
    if (order == KeyOrder::Bytes || ordered.empty()) {
      view_ = ordered;
    } else if (ordered[0] == kInt64Tag && ordered.size() == 9) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(ordered[1 + i]);
      store_u64(reinterpret_cast<unsigned char*>(buf_), v ^ (1ULL << 63));
      view_ = std::string_view(buf_, 8);
    } else {
      view_ = ordered.substr(1);
    }
  }
  RawKey(const RawKey&) = delete;
  RawKey& operator=(const RawKey&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buf_[8];
  std::string_view view_;
};

// The key bytes of a scalar held by either value variant (their first eight
// alternatives are the same types in the same order).
template <class Variant>
void append_key_of(const Variant& v, std::string& out) {
  char b[8];
  switch (v.index()) {
    case 0:  // Bool
      out.push_back(0);
      out.push_back(std::get<0>(v) ? 1 : 0);
      return;
    case 1:  // Int64
      store_u64(reinterpret_cast<unsigned char*>(b), static_cast<uint64_t>(std::get<1>(v)));
      out.append(b, 8);
      return;
    case 2:  // Uint64
      store_u64(reinterpret_cast<unsigned char*>(b), std::get<2>(v));
      out.append(b, 8);
      return;
    case 3: {  // Float64
      double d = std::get<3>(v);
      if (d == 0.0) d = 0.0;  // -0.0 and +0.0 share one key
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      store_u64(reinterpret_cast<unsigned char*>(b), bits);
      out.append(b, 8);
      return;
    }
    case 4:  // String
      out += std::get<4>(v);
      return;
    case 5:  // Bytes
      out += std::get<5>(v).data;
      return;
    case 6:  // Uuid
      out.append(reinterpret_cast<const char*>(std::get<6>(v).bytes.data()), 16);
      return;
    case 7:  // Timestamp
      store_u64(reinterpret_cast<unsigned char*>(b), static_cast<uint64_t>(std::get<7>(v).micros));
      out.append(b, 8);
      return;
    default:
      return;
  }
}

EngineError delta_error(std::string text) {
  return EngineError::invalid_catalog_payload(std::move(text));
}

}  // namespace

// ---- Key bytes ----------------------------------------------------------------

void append_scalar_key(const ScalarValue& value, std::string& out) {
  append_key_of(value.variant(), out);
}

std::string scalar_key(const ScalarValue& value) {
  std::string out;
  append_scalar_key(value, out);
  return out;
}

std::optional<ScalarValue> decode_scalar_key(std::string_view key, TypeTag declared) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  switch (declared) {
    case TypeTag::Bool:
      if (key.size() != 2 || p[0] != 0 || p[1] > 1) return std::nullopt;
      return ScalarValue::boolean(p[1] == 1);
    case TypeTag::Int64:
      if (key.size() != 8) return std::nullopt;
      return ScalarValue::int64(static_cast<int64_t>(load_u64(p)));
    case TypeTag::Uint64:
      if (key.size() != 8) return std::nullopt;
      return ScalarValue::uint64(load_u64(p));
    case TypeTag::Timestamp:
      if (key.size() != 8) return std::nullopt;
      return ScalarValue::timestamp(static_cast<int64_t>(load_u64(p)));
    case TypeTag::Float64: {
      if (key.size() != 8) return std::nullopt;
      const uint64_t bits = load_u64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return ScalarValue::float64(d);
    }
    case TypeTag::String:
    case TypeTag::Enum:
      if (!is_valid_utf8(key)) return std::nullopt;
      return ScalarValue::string(std::string(key));
    case TypeTag::Bytes:
      return ScalarValue::bytes(std::string(key));
    case TypeTag::Uuid: {
      if (key.size() != 16) return std::nullopt;
      std::array<uint8_t, 16> u;
      std::memcpy(u.data(), key.data(), 16);
      return ScalarValue::uuid(u);
    }
    default:
      return std::nullopt;
  }
}

// ---- Entries ----------------------------------------------------------------

namespace {

// The key bytes of the indexed value, when `row` holds a scalar at `path`.
bool append_indexed_key(const Row& row, const FieldPath& path, std::string& out) {
  const RowValue* value = value_at_path(row, path);
  if (!value || !value->is_scalar()) return false;
  append_key_of(value->variant(), out);
  return true;
}

bool append_indexed_key(const PackedRow& row, const FieldPath& path, std::string& out) {
  const PackedValue value = value_at_path(row, path);
  if (!value || !value.is_scalar()) return false;
  append_key_of(value.scalar(), out);
  return true;
}

template <class AnyRow>
void compute_entries(uint32_t collection_id, const AnyRow& row, std::string_view primary_key,
                     const std::vector<IndexDef>& indexes, IndexOp op,
                     std::vector<IndexEntry>& out) {
  for (const IndexDef& index : indexes) {
    if (index.path.empty()) continue;
    IndexEntry entry;
    if (!append_indexed_key(row, index.path, entry.key)) continue;
    entry.index_name = index.name;
    entry.primary_key = std::string(primary_key);
    entry.collection_id = collection_id;
    entry.kind = index.kind;
    entry.op = op;
    out.push_back(std::move(entry));
  }
}

}  // namespace

void compute_index_entries(uint32_t collection_id, const Row& row, std::string_view primary_key,
                           const std::vector<IndexDef>& indexes, IndexOp op,
                           std::vector<IndexEntry>& out) {
  compute_entries(collection_id, row, primary_key, indexes, op, out);
}

void compute_index_entries(uint32_t collection_id, const PackedRow& row,
                           std::string_view primary_key, const std::vector<IndexDef>& indexes,
                           IndexOp op, std::vector<IndexEntry>& out) {
  compute_entries(collection_id, row, primary_key, indexes, op, out);
}

// ---- Index-delta payload -------------------------------------------------------
//
// Layout (all integers little-endian):
//   u16  version           2 when written; 1 and 2 read
//   u32  count             number of entries, at most 1048576
//   count times:
//     u32  collection id
//     u8   kind tag         1 = Unique, 2 = NonUnique
//     u8   op tag           version 2 only: 1 = Insert, 2 = Remove (version 1: all Insert)
//     u32  name length      1 .. 16777216, then the UTF-8 name
//     u32  key length       at most 16777216, then the ScalarKey bytes
//     u32  pk length        at most 16777216, then the primary key's ScalarKey bytes
// Nothing follows the last entry.

void append_index_delta(std::span<const IndexEntry> entries, std::string& out) {
  ByteWriter w(&out);
  w.u16(kDeltaVersion);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    w.u32(e.collection_id);
    w.u8(static_cast<uint8_t>(static_cast<uint8_t>(e.kind) + 1));
    w.u8(static_cast<uint8_t>(static_cast<uint8_t>(e.op) + 1));
    w.u32(static_cast<uint32_t>(e.index_name.size()));
    w.bytes(e.index_name);
    w.u32(static_cast<uint32_t>(e.key.size()));
    w.bytes(e.key);
    w.u32(static_cast<uint32_t>(e.primary_key.size()));
    w.bytes(e.primary_key);
  }
}

std::string encode_index_delta(std::span<const IndexEntry> entries) {
  std::string out;
  append_index_delta(entries, out);
  return out;
}

namespace {

// The walk of `walk_index_delta` below, with the visitor called directly
// (a bulk load visits every entry of a checkpoint). The checks and their
// order are the walk's; an entry whose index name is the same bytes as the
// entry before it (the usual case: a payload holds each index's entries
// together) skips the UTF-8 check that those bytes already passed.
template <class Visit>
Status walk_delta(std::string_view payload, Visit&& visit) {
  ByteReader r(payload);
  uint16_t version = 0;
  if (!r.u16(version)) return delta_error("unexpected eof");
  if (version != 1 && version != 2) return EngineError::unsupported_version(0, version);
  uint32_t count = 0;
  if (!r.u32(count)) return delta_error("unexpected eof");
  if (count > kMaxDeltaEntries)
    return delta_error("decode entry count " + std::to_string(count) + " exceeds maximum " +
                       std::to_string(kMaxDeltaEntries));

  // Reads one length-prefixed field; on failure `field_error(len)` is the
  // walk's error (a length past the bound, or the payload ended).
  auto read_field = [&r](std::string_view& out, uint32_t& len) {
    len = 0;
    if (!r.u32(len)) return false;
    if (len > kMaxDeltaField) return false;
    return r.bytes(len, out);
  };
  auto field_error = [](uint32_t len) {
    if (len > kMaxDeltaField)
      return delta_error("field length " + std::to_string(len) + " exceeds maximum " +
                         std::to_string(kMaxDeltaField));
    return delta_error("unexpected eof");
  };

  std::string_view checked_name;  // the last index name found valid UTF-8
  for (uint32_t i = 0; i < count; ++i) {
    IndexEntryView e;
    uint8_t kind_tag = 0;
    if (!r.u32(e.collection_id) || !r.u8(kind_tag)) return delta_error("unexpected eof");
    if (kind_tag != 1 && kind_tag != 2)
      return delta_error("unknown index kind tag " + std::to_string(kind_tag));
    e.kind = kind_tag == 1 ? IndexKind::Unique : IndexKind::NonUnique;
    if (version == 2) {
      uint8_t op_tag = 0;
      if (!r.u8(op_tag)) return delta_error("unexpected eof");
      if (op_tag != 1 && op_tag != 2)
        return delta_error("unknown index op tag " + std::to_string(op_tag));
      e.op = op_tag == 1 ? IndexOp::Insert : IndexOp::Remove;
    }
    uint32_t len = 0;
    if (!read_field(e.index_name, len)) return field_error(len);
    if (e.index_name.empty()) return delta_error("empty index name");
    if (e.index_name != checked_name) {
      if (!is_valid_utf8(e.index_name)) return delta_error("invalid utf-8 in index name");
      checked_name = e.index_name;
    }
    if (!read_field(e.key, len)) return field_error(len);
    if (!read_field(e.primary_key, len)) return field_error(len);
    visit(e);
  }
  if (!r.at_end()) return delta_error("trailing bytes in index payload");
  return ok_status();
}

}  // namespace

Status walk_index_delta(std::string_view payload,
                        const std::function<void(const IndexEntryView&)>& visit) {
  return walk_delta(payload, visit);
}

Result<std::vector<IndexEntry>> decode_index_delta(std::string_view payload) {
  std::vector<IndexEntry> entries;
  QS_TRY(walk_index_delta(payload, [&entries](const IndexEntryView& e) {
    if (entries.empty()) entries.reserve(1024);
    entries.push_back(IndexEntry{std::string(e.index_name), std::string(e.key),
                                 std::string(e.primary_key), e.collection_id, e.kind, e.op});
  }));
  return entries;
}

// ---- Index table ---------------------------------------------------------------

KeyOrder key_order_for(const FieldType& declared) {
  return declared.unwrap_optional().tag() == TypeTag::Int64 ? KeyOrder::Int64 : KeyOrder::Bytes;
}

const IndexTable::IndexData* IndexTable::find(uint32_t collection_id,
                                              std::string_view index_name) const {
  auto it = indexes_.find(IndexIdView{collection_id, index_name});
  return it == indexes_.end() ? nullptr : &it->second;
}

bool IndexTable::has_index(uint32_t collection_id, std::string_view index_name) const {
  return find(collection_id, index_name) != nullptr;
}

Status IndexTable::apply(const IndexEntry& e, KeyOrder order) {
  return apply(e, [order] { return order; });
}

Status IndexTable::apply(const IndexEntry& e, absl::FunctionRef<KeyOrder()> order_of_new) {
  auto it = indexes_.find(IndexIdView{e.collection_id, e.index_name});
  if (it == indexes_.end()) {
    if (e.op == IndexOp::Remove) return ok_status();  // nothing to remove
    IndexData fresh;
    fresh.order = order_of_new();
    it = indexes_.emplace(IndexId{e.collection_id, e.index_name}, std::move(fresh)).first;
  }
  IndexData& data = it->second;
  const OrderedKey key(data.order, e.key);
  if (e.kind == IndexKind::Unique) {
    if (e.op == IndexOp::Insert) {
      const CompactKey* held = data.unique.insert_or_get(key.compact(), CompactKey(e.primary_key));
      if (held && held->view() != e.primary_key) return EngineError::unique_index_violation();
    } else if (const CompactKey* held = data.unique.find(key.view())) {
      if (held->view() != e.primary_key)
        return EngineError::invalid_catalog_payload("unique index delete pk_key mismatch");
      data.unique.erase(key.view());
    }
  } else if (e.op == IndexOp::Insert) {
    data.multi.insert(Member(key.compact(), CompactKey(e.primary_key)));
  } else {
    data.multi.erase(MemberView(key.view(), e.primary_key));
  }
  if (data.unique.empty() && data.multi.empty()) indexes_.erase(it);
  return ok_status();
}

namespace {

template <class T, class Less>
void sort_unless_ascending(std::vector<T>& items, Less less) {
  if (!std::is_sorted(items.begin(), items.end(), less))
    std::stable_sort(items.begin(), items.end(), less);
}

}  // namespace

bool IndexTable::load_inserts(std::span<const IndexEntry> entries, const KeyOrderOf& order_of) {
  return load_insert_views(
      [entries](const auto& visit) {
        for (const IndexEntry& e : entries)
          if (!visit(IndexEntryView{e.index_name, e.key, e.primary_key, e.collection_id, e.kind,
                                    e.op}))
            return false;
        return true;
      },
      order_of);
}

namespace {

// Reads the entries of index-delta payloads that `walk_index_delta` has
// accepted, one at a time and in order; it checks nothing again.
class AcceptedDeltaCursor {
 public:
  explicit AcceptedDeltaCursor(std::span<const std::string_view> payloads) : payloads_(payloads) {}

  // The next entry; called only while entries remain.
  IndexEntryView next() {
    while (left_ == 0) start(payloads_[payload_++]);
    --left_;
    IndexEntryView e;
    uint8_t tag = 0;
    (void)reader_.u32(e.collection_id);
    (void)reader_.u8(tag);
    e.kind = tag == 1 ? IndexKind::Unique : IndexKind::NonUnique;
    if (version_ == 2) {
      (void)reader_.u8(tag);
      e.op = tag == 1 ? IndexOp::Insert : IndexOp::Remove;
    }
    e.index_name = field();
    e.key = field();
    e.primary_key = field();
    return e;
  }

 private:
  void start(std::string_view payload) {
    reader_ = ByteReader(payload);
    (void)reader_.u16(version_);
    (void)reader_.u32(left_);
  }
  std::string_view field() {
    uint32_t len = 0;
    std::string_view out;
    (void)reader_.u32(len);
    (void)reader_.bytes(len, out);
    return out;
  }

  std::span<const std::string_view> payloads_;
  size_t payload_ = 0;
  ByteReader reader_{std::string_view()};
  uint16_t version_ = 0;
  uint32_t left_ = 0;
};

}  // namespace

bool IndexTable::load_inserts(std::span<const std::string_view> delta_payloads,
                              const KeyOrderOf& order_of) {
  if (!indexes_.empty()) return false;
  // A checkpoint writes each index's entries together, in key order and
  // without repeats. The first pass checks that (and the payloads); the
  // second builds each index's map straight from the payload, with no list
  // of its entries in between. Anything else is loaded through such a list.
  struct Run {
    IndexId id;
    KeyOrder order = KeyOrder::Bytes;
    IndexKind kind = IndexKind::Unique;
    size_t count = 0;
  };
  std::vector<Run> runs;
  // The raw key and primary key of the run's last entry: views of the
  // payloads, which outlive the load.
  std::string_view last_key;
  std::string_view last_pk;
  bool inserts_only = true;
  bool in_runs = true;
  for (std::string_view payload : delta_payloads) {
    const Status walked = walk_delta(payload, [&](const IndexEntryView& e) {
      if (e.op != IndexOp::Insert) inserts_only = false;
      if (!inserts_only || !in_runs) return;
      Run* run = runs.empty() ? nullptr : &runs.back();
      if (!run || run->id.collection_id != e.collection_id || run->id.name != e.index_name) {
        for (const Run& r : runs)
          if (r.id.collection_id == e.collection_id && r.id.name == e.index_name) in_runs = false;
        if (!in_runs) return;
        run = &runs.emplace_back(
            Run{IndexId{e.collection_id, std::string(e.index_name)},
                order_of(e.collection_id, e.index_name), e.kind, 0});
      } else if (run->kind != e.kind) {
        in_runs = false;
        return;
      }
      if (run->count > 0) {
        const OrderedKey key(run->order, e.key);
        const OrderedKey before(run->order, last_key);
        const int c = key.view().compare(before.view());
        const bool ascending =
            c > 0 || (c == 0 && e.kind == IndexKind::NonUnique && e.primary_key > last_pk);
        if (!ascending) {
          in_runs = false;
          return;
        }
      }
      last_key = e.key;
      last_pk = e.primary_key;
      ++run->count;
    });
    if (!walked.ok()) return false;
  }
  if (!inserts_only) return false;
  if (!in_runs) return load_sorted_payloads(delta_payloads, order_of);

  AcceptedDeltaCursor cursor(delta_payloads);
  KeyArena arena;  // long keys and primary keys share blocks
  for (Run& run : runs) {
    IndexData data;
    data.order = run.order;
    const KeyOrder order = run.order;
    if (run.kind == IndexKind::Unique) {
      data.unique = PersistentMap<CompactKey, CompactKey, KeyBytesLess>::build_sorted(
          run.count, [&cursor, &arena, order](size_t) {
            const IndexEntryView e = cursor.next();
            return MapEntry<CompactKey, CompactKey>{arena.key(OrderedKey(order, e.key).view()),
                                                    arena.key(e.primary_key)};
          });
    } else {
      data.multi = MultiIndex::build_sorted(
          run.count, [&cursor, &arena, order](size_t) {
            const IndexEntryView e = cursor.next();
            return Member(arena.key(OrderedKey(order, e.key).view()), arena.key(e.primary_key));
          });
    }
    indexes_.emplace(std::move(run.id), std::move(data));
  }
  return true;
}

bool IndexTable::load_sorted_payloads(std::span<const std::string_view> delta_payloads,
                                      const KeyOrderOf& order_of) {
  return load_insert_views(
      [delta_payloads](const auto& visit) {
        bool going = true;
        for (std::string_view payload : delta_payloads) {
          const Status walked = walk_index_delta(payload, [&](const IndexEntryView& e) {
            if (going) going = visit(e);
          });
          if (!walked.ok() || !going) return false;
        }
        return true;
      },
      order_of);
}

template <class ForEach>
bool IndexTable::load_insert_views(ForEach&& for_each, const KeyOrderOf& order_of) {
  if (!indexes_.empty()) return false;
  // The entries of each index, in the order given. A checkpoint writes each
  // index's entries together and in key order, so the build only checks.
  std::map<IndexId, Pending, IndexIdLess> pending;
  // Long keys and primary keys of the load share blocks instead of taking a
  // heap block each.
  KeyArena arena;
  Pending* current = nullptr;
  IndexIdView current_id{0, {}};
  const bool all_inserts = for_each([&](const IndexEntryView& e) {
    if (e.op != IndexOp::Insert) return false;
    if (!current || current_id.collection_id != e.collection_id ||
        current_id.name != e.index_name) {
      auto it = pending.find(IndexIdView{e.collection_id, e.index_name});
      if (it == pending.end()) {
        it = pending.emplace(IndexId{e.collection_id, std::string(e.index_name)}, Pending{}).first;
        it->second.order = order_of(e.collection_id, e.index_name);
      }
      current = &it->second;
      current_id = IndexIdView{e.collection_id, it->first.name};
    }
    const OrderedKey key(current->order, e.key);
    if (e.kind == IndexKind::Unique) {
      current->unique.emplace_back(arena.key(key.view()), arena.key(e.primary_key));
    } else {
      current->multi.emplace_back(arena.key(key.view()), arena.key(e.primary_key));
    }
    return true;
  });
  if (!all_inserts) return false;

  std::map<IndexId, IndexData, IndexIdLess> built;
  for (auto& [id, p] : pending) {
    std::optional<IndexData> data = build_pending(p);
    if (!data) return false;
    built.emplace(id, std::move(*data));
  }
  indexes_ = std::move(built);
  return true;
}

std::optional<IndexTable::IndexData> IndexTable::build_pending(Pending& p) {
  if (!settle_pending(p)) return std::nullopt;
  return build_settled(p);
}

bool IndexTable::settle_pending(Pending& p) {
  // Equal keys stay in their given order: the first one is what a one by
  // one application keeps, and a later one with another primary key is
  // the conflict it reports.
  sort_unless_ascending(p.unique, [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < p.unique.size(); ++i) {
    if (kept > 0 && p.unique[kept - 1].first == p.unique[i].first) {
      if (p.unique[kept - 1].second != p.unique[i].second) return false;
      continue;
    }
    if (kept != i) p.unique[kept] = std::move(p.unique[i]);
    ++kept;
  }
  p.unique.resize(kept);
  sort_unless_ascending(p.multi, MemberLess());
  p.multi.erase(std::unique(p.multi.begin(), p.multi.end()), p.multi.end());
  return true;
}

bool IndexTable::merge_held(const IndexData& held, Pending& p) {
  // Unique: a key held for the same primary key stays as it is; for
  // another, the insert is the conflict applying it reports.
  if (!held.unique.empty()) {
    std::vector<std::pair<CompactKey, CompactKey>> merged;
    merged.reserve(held.unique.size() + p.unique.size());
    auto it = held.unique.begin();
    const auto end = held.unique.end();
    size_t i = 0;
    while (it != end || i < p.unique.size()) {
      if (i == p.unique.size() || (it != end && it->key < p.unique[i].first)) {
        merged.emplace_back(it->key, it->value);
        ++it;
      } else if (it == end || p.unique[i].first < it->key) {
        merged.push_back(std::move(p.unique[i++]));
      } else {
        if (it->value != p.unique[i].second) return false;
        merged.emplace_back(it->key, it->value);
        ++it;
        ++i;
      }
    }
    p.unique = std::move(merged);
  }
  // Non-unique: a member held already is held once.
  if (!held.multi.empty()) {
    std::vector<Member> merged;
    merged.reserve(held.multi.size() + p.multi.size());
    const MemberLess less;
    auto it = held.multi.begin();
    const auto end = held.multi.end();
    size_t i = 0;
    while (it != end || i < p.multi.size()) {
      if (i == p.multi.size()) {
        merged.emplace_back(it->first, it->second);
        ++it;
        continue;
      }
      if (it == end) {
        merged.push_back(std::move(p.multi[i++]));
        continue;
      }
      const MemberView at(it->first.view(), it->second.view());
      const MemberView next(p.multi[i].first.view(), p.multi[i].second.view());
      if (less(at, next)) {
        merged.emplace_back(it->first, it->second);
        ++it;
      } else if (less(next, at)) {
        merged.push_back(std::move(p.multi[i++]));
      } else {
        merged.emplace_back(it->first, it->second);
        ++it;
        ++i;
      }
    }
    p.multi = std::move(merged);
  }
  return true;
}

IndexTable::IndexData IndexTable::build_settled(Pending& p) {
  IndexData data;
  data.order = p.order;
  data.unique = PersistentMap<CompactKey, CompactKey, KeyBytesLess>::build_sorted(
      p.unique.size(), [&p](size_t i) {
        return MapEntry<CompactKey, CompactKey>{std::move(p.unique[i].first),
                                                std::move(p.unique[i].second)};
      });
  data.multi = MultiIndex::build_sorted(p.multi.size(),
                                        [&p](size_t i) { return std::move(p.multi[i]); });
  return data;
}

bool IndexTable::load_index_inserts(uint32_t collection_id, std::string_view index_name,
                                    KeyOrder order, size_t count,
                                    absl::FunctionRef<const IndexEntry&(size_t)> entry) {
  auto found = indexes_.find(IndexIdView{collection_id, index_name});
  if (found != indexes_.end()) {
    // Merging walks every entry the index holds: worth it only for a batch
    // not much smaller than the index; a few changes go one by one.
    const IndexData& held = found->second;
    if (held.unique.size() + held.multi.size() > kMergeRatio * count) return false;
    order = held.order;
  }
  Pending pending;
  pending.order = order;
  KeyArena arena;  // long keys and primary keys share blocks
  for (size_t i = 0; i < count; ++i) {
    const IndexEntry& e = entry(i);
    if (e.op != IndexOp::Insert) return false;
    const OrderedKey key(order, e.key);
    if (e.kind == IndexKind::Unique) {
      pending.unique.emplace_back(arena.key(key.view()), arena.key(e.primary_key));
    } else {
      pending.multi.emplace_back(arena.key(key.view()), arena.key(e.primary_key));
    }
  }
  if (!settle_pending(pending)) return false;
  if (found != indexes_.end()) {
    if (!merge_held(found->second, pending)) return false;
    found->second = build_settled(pending);
    return true;
  }
  IndexData data = build_settled(pending);
  if (!data.unique.empty() || !data.multi.empty())
    indexes_.emplace(IndexId{collection_id, std::string(index_name)}, std::move(data));
  return true;
}

std::optional<std::string_view> IndexTable::unique_lookup(uint32_t collection_id,
                                                          std::string_view index_name,
                                                          std::string_view key) const {
  const IndexData* data = find(collection_id, index_name);
  if (!data) return std::nullopt;
  const CompactKey* pk = data->unique.find(OrderedKey(data->order, key).view());
  if (!pk) return std::nullopt;
  return pk->view();
}

std::vector<std::string> IndexTable::non_unique_lookup(uint32_t collection_id,
                                                       std::string_view index_name,
                                                       std::string_view key) const {
  std::vector<std::string> out;
  const IndexData* data = find(collection_id, index_name);
  if (!data) return out;
  const OrderedKey ordered(data->order, key);
  for (auto it = data->multi.lower_bound(MemberView(ordered.view(), {}));
       it != data->multi.end() && it->first == ordered.view(); ++it)
    out.push_back(it->second.str());
  return out;
}

bool IndexTable::holds(uint32_t collection_id, std::string_view index_name, IndexKind kind,
                       std::string_view key, std::string_view primary_key) const {
  const IndexData* data = find(collection_id, index_name);
  if (!data) return false;
  const OrderedKey ordered(data->order, key);
  if (kind == IndexKind::Unique) {
    const CompactKey* pk = data->unique.find(ordered.view());
    return pk && pk->view() == primary_key;
  }
  return data->multi.contains(MemberView(ordered.view(), primary_key));
}

void IndexTable::range_scan(uint32_t collection_id, std::string_view index_name, IndexKind kind,
                            const FieldType& declared_type, const std::optional<KeyBound>& lower,
                            const std::optional<KeyBound>& upper,
                            const std::function<void(std::string_view)>& visit) const {
  range_scan_until(collection_id, index_name, kind, declared_type, lower, upper,
                   [&visit](std::string_view primary_key) {
                     visit(primary_key);
                     return true;
                   });
}

namespace {

// The tag a range scan reads an index's keys as: the declared type with
// Optional looked through and Enum read as String.
TypeTag scan_tag(const FieldType& declared_type) {
  const TypeTag declared = declared_type.unwrap_optional().tag();
  return declared == TypeTag::Enum ? TypeTag::String : declared;
}

// Whether keys stored in `order` sort as values of type `declared`.
bool value_ordered(KeyOrder order, TypeTag declared) {
  return (declared == TypeTag::Int64 && order == KeyOrder::Int64) ||
         (declared == TypeTag::String && order == KeyOrder::Bytes);
}

// Whether a stored key, read as a value of the declared type, lies within
// both bounds.
class KeyInRange {
 public:
  KeyInRange(KeyOrder order, TypeTag declared, const std::optional<KeyBound>& lower,
             const std::optional<KeyBound>& upper)
      : order_(order), declared_(declared), lower_(lower), upper_(upper) {}

  bool operator()(std::string_view ordered) const {
    const RawKey raw(order_, ordered);
    const std::optional<ScalarValue> v = decode_scalar_key(raw.view(), declared_);
    if (!v) return false;
    if (lower_) {
      const Ordering o = compare(*v, lower_->value);
      if (!(o == Ordering::Greater || (lower_->inclusive && o == Ordering::Equal))) return false;
    }
    if (upper_) {
      const Ordering o = compare(*v, upper_->value);
      if (!(o == Ordering::Less || (upper_->inclusive && o == Ordering::Equal))) return false;
    }
    return true;
  }

 private:
  KeyOrder order_;
  TypeTag declared_;
  const std::optional<KeyBound>& lower_;
  const std::optional<KeyBound>& upper_;
};

// Where the matching keys of a value-ordered index lie: one contiguous run
// of the map, from `start` (the first key not below the lower bound) to
// `stop` (the upper bound's key, itself included when `stop_inclusive`).
struct KeyRun {
  std::string start;
  std::optional<std::string> stop;
  bool stop_inclusive = false;

  bool past_stop(std::string_view ordered) const {
    if (!stop) return false;
    const int c = ordered.compare(*stop);
    return c > 0 || (c == 0 && !stop_inclusive);
  }
};

// The run of a value-ordered index's keys within the bounds; nothing when a
// bound is of another kind than the keys, since it compares with no key.
std::optional<KeyRun> key_run(KeyOrder order, TypeTag declared, const std::optional<KeyBound>& lower,
                              const std::optional<KeyBound>& upper) {
  const bool ordered_int = declared == TypeTag::Int64;
  const TypeTag bound_tag = ordered_int ? TypeTag::Int64 : TypeTag::String;
  if ((lower && lower->value.tag() != bound_tag) || (upper && upper->value.tag() != bound_tag))
    return std::nullopt;
  KeyRun run;
  // Int64 keys of another length than 8 sort before every 8-byte key (tag
  // 0x00 < 0x01) and never match, so the run starts at the 8-byte keys.
  if (ordered_int) run.start = std::string(1, kInt64Tag);
  if (lower) {
    run.start = std::string(OrderedKey(order, scalar_key(lower->value)).view());
    // The smallest key above the bound is the bound followed by a zero byte.
    if (!lower->inclusive) run.start.push_back('\0');
  }
  if (upper) {
    run.stop = std::string(OrderedKey(order, scalar_key(upper->value)).view());
    run.stop_inclusive = upper->inclusive;
  }
  return run;
}

}  // namespace

bool IndexTable::scans_in_value_order(uint32_t collection_id, std::string_view index_name,
                                      const FieldType& declared_type) const {
  const IndexData* data = find(collection_id, index_name);
  return !data || value_ordered(data->order, scan_tag(declared_type));
}

void IndexTable::range_scan_until(uint32_t collection_id, std::string_view index_name,
                                  IndexKind kind, const FieldType& declared_type,
                                  const std::optional<KeyBound>& lower,
                                  const std::optional<KeyBound>& upper,
                                  const std::function<bool(std::string_view)>& visit) const {
  const IndexData* data = find(collection_id, index_name);
  if (!data) return;
  const TypeTag declared = scan_tag(declared_type);
  const KeyInRange matches(data->order, declared, lower, upper);

  // Ordered path: the index's key order is the value order of the declared
  // type, so the matching keys form one contiguous run of the map.
  if (value_ordered(data->order, declared)) {
    const std::optional<KeyRun> run = key_run(data->order, declared, lower, upper);
    if (!run) return;
    // Within the run only keys that do not read as the declared type (String
    // keys that are not UTF-8) are skipped by `matches`.
    if (kind == IndexKind::Unique) {
      for (auto it = data->unique.lower_bound(std::string_view(run->start));
           it != data->unique.end(); ++it) {
        if (run->past_stop(it->key)) break;
        if (matches(it->key) && !visit(it->value)) return;
      }
    } else {
      for (auto it = data->multi.lower_bound(MemberView(run->start, {})); it != data->multi.end();
           ++it) {
        if (run->past_stop(it->first)) break;
        if (matches(it->first) && !visit(it->second)) return;
      }
    }
    return;
  }

  // Any other combination: read every key by the declared type.
  if (kind == IndexKind::Unique) {
    for (auto it = data->unique.begin(); it != data->unique.end(); ++it)
      if (matches(it->key) && !visit(it->value)) return;
  } else {
    for (auto it = data->multi.begin(); it != data->multi.end(); ++it)
      if (matches(it->first) && !visit(it->second)) return;
  }
}

void IndexTable::range_scan_descending_until(
    uint32_t collection_id, std::string_view index_name, IndexKind kind,
    const FieldType& declared_type, const std::optional<KeyBound>& lower,
    const std::optional<KeyBound>& upper,
    const std::function<bool(std::string_view)>& visit) const {
  const IndexData* data = find(collection_id, index_name);
  if (!data) return;
  const TypeTag declared = scan_tag(declared_type);
  if (!value_ordered(data->order, declared)) return;
  const std::optional<KeyRun> run = key_run(data->order, declared, lower, upper);
  if (!run) return;
  const KeyInRange matches(data->order, declared, lower, upper);
  const std::optional<std::string_view> stop =
      run->stop ? std::optional<std::string_view>(*run->stop) : std::nullopt;
  if (kind == IndexKind::Unique) {
    auto it = !stop                ? data->unique.end()
              : run->stop_inclusive ? data->unique.upper_bound(*stop)
                                    : data->unique.lower_bound(*stop);
    while (it != data->unique.begin()) {
      --it;
      if (std::string_view(it->key) < std::string_view(run->start)) return;
      if (matches(it->key) && !visit(it->value)) return;
    }
    return;
  }
  std::vector<std::string_view> pks;
  data->multi.visit_groups_descending(
      stop, run->stop_inclusive, [&](const CompactKey& key, const PkGroup& group) {
        if (std::string_view(key) < std::string_view(run->start)) return false;
        if (!matches(key)) return true;
        // A group walks its primary keys upwards; they are visited downwards.
        pks.clear();
        for (PkGroup::Cursor c = group.seek({}); !c.done(); c.next()) pks.push_back(c.key());
        for (auto pk = pks.rbegin(); pk != pks.rend(); ++pk)
          if (!visit(*pk)) return false;
        return true;
      });
}

void IndexTable::append_entries(const IndexId& id, const IndexData& data, IndexOp op,
                                std::vector<IndexEntry>& out) {
  for (auto it = data.unique.begin(); it != data.unique.end(); ++it) {
    const RawKey raw(data.order, it->key);
    out.push_back(IndexEntry{id.name, std::string(raw.view()), it->value.str(), id.collection_id,
                             IndexKind::Unique, op});
  }
  for (auto it = data.multi.begin(); it != data.multi.end(); ++it) {
    const RawKey raw(data.order, it->first);
    out.push_back(IndexEntry{id.name, std::string(raw.view()), it->second.str(),
                             id.collection_id, IndexKind::NonUnique, op});
  }
}

std::vector<IndexEntry> IndexTable::collect(uint32_t collection_id) const {
  std::vector<IndexEntry> out;
  for (auto it = indexes_.lower_bound(IndexIdView{collection_id, {}});
       it != indexes_.end() && it->first.collection_id == collection_id; ++it)
    append_entries(it->first, it->second, IndexOp::Remove, out);
  return out;
}

std::vector<IndexEntry> IndexTable::all_entries() const {
  std::vector<IndexEntry> out;
  out.reserve(entry_count());
  for (const auto& [id, data] : indexes_) append_entries(id, data, IndexOp::Insert, out);
  return out;
}

size_t IndexTable::entry_count() const {
  size_t n = 0;
  for (const auto& [id, data] : indexes_) n += data.unique.size() + data.multi.size();
  return n;
}

}  // namespace quill
