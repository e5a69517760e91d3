#include "core/db/image_builder.h"

#include <limits>

#include "core/catalog/codec.h"
#include "core/checkpoint.h"
#include "core/db/delta_framing.h"
#include "core/db/row_merge.h"
#include "core/image/segment.h"

namespace quill {

ImageBuilder::ImageBuilder() {
  image_ = encode_header(kCurrentFormatMinor);
  image_.resize(kLogStart, '\0');
  slot_a_.generation = 1;
  slot_b_.generation = 0;
  append_anchor_and_superblock();
}

void ImageBuilder::append_anchor_and_superblock() {
  const uint64_t anchor_offset = image_.size();
  encode_segment(SegmentKind::Anchor, encode_anchor_payload(anchor_offset), image_);
  // Both slots always decode here: the current one has the larger
  // generation (A on a tie) and the other one is overwritten.
  const SuperblockSlot& current = slot_b_.generation > slot_a_.generation ? slot_b_ : slot_a_;
  SuperblockSlot next = current;
  if (next.generation != std::numeric_limits<uint64_t>::max()) ++next.generation;
  next.anchor_offset = anchor_offset;
  next.anchor_payload_length = static_cast<uint32_t>(kAnchorPayloadSize);
  SuperblockSlot& target = slot_a_.generation >= slot_b_.generation ? slot_b_ : slot_a_;
  target = next;
}

void ImageBuilder::append_group(std::string_view framed_segments) {
  const uint64_t txn_id = ++last_txn_id_;
  encode_segment(SegmentKind::TxnBegin, encode_txn_marker(txn_id), image_);
  image_.append(framed_segments);
  encode_segment(SegmentKind::TxnCommit, encode_txn_marker(txn_id), image_);
  append_anchor_and_superblock();
}

std::string ImageBuilder::finish() && {
  const std::string a = encode_superblock(slot_a_);
  const std::string b = encode_superblock(slot_b_);
  image_.replace(kSlotAOffset, kSuperblockSize, a);
  image_.replace(kSlotBOffset, kSuperblockSize, b);
  return std::move(image_);
}

namespace {

// Appends one group holding one catalog entry. Every entry carries the
// current fields, so it may be longer than the entry the log held for that
// version (a creation adds the name and primary field to what the logged
// new-version entry held); one no reader would accept is refused.
Status append_catalog_group(const CatalogEntry& entry, std::string& framed,
                            ImageBuilder& builder) {
  const std::string payload = encode_catalog_entry(entry);
  QS_TRY(check_segment_payload_length(payload.size()));
  framed.clear();
  encode_segment(SegmentKind::Catalog, payload, framed);
  builder.append_group(framed);
  return ok_status();
}

Status append_catalog_groups(const Catalog& catalog, ImageBuilder& builder) {
  std::string framed;
  for (const auto& [id, info] : catalog.collections()) {
    const SchemaVersion& current = info->current();
    QS_TRY(append_catalog_group(CreateCollection{id, info->name, 1, current.fields,
                                                 current.indexes, info->primary_field},
                                framed, builder));
    for (uint32_t v = 2; v != 0 && v <= info->current_version; ++v)
      QS_TRY(append_catalog_group(NewSchemaVersion{id, v, current.fields, current.indexes},
                                  framed, builder));
  }
  return ok_status();
}

}  // namespace

Result<std::string> build_fresh_image(const EngineState& state) {
  ImageBuilder builder;
  QS_TRY(append_catalog_groups(*state.catalog, builder));

  IndexTable indexes;  // the new image's index state, for its unique checks
  Status failure;
  std::string framed;
  state.rows.for_each([&](uint32_t collection_id, std::string_view, const Row& row) {
    if (!failure.ok()) return;
    auto collection = lookup_collection(state, collection_id);
    if (!collection.ok()) {
      failure = std::move(collection).error();
      return;
    }
    auto prepared = prepare_row(*collection, row);
    if (!prepared.ok()) {
      failure = std::move(prepared).error();
      return;
    }
    if (Status fits = check_segment_payload_length(prepared->record.size()); !fits.ok()) {
      failure = std::move(fits);
      return;
    }
    for (const IndexEntry& e : prepared->inserts) {
      Status applied = indexes.apply(e, state.catalog->index_key_order(collection_id, e.index_name));
      if (!applied.ok()) {
        failure = std::move(applied);
        return;
      }
    }
    framed.clear();
    // Split as the write path splits them: a row's index entries may exceed
    // what one delta segment holds.
    frame_index_deltas(prepared->inserts, framed);
    encode_segment(SegmentKind::Record, prepared->record, framed);
    builder.append_group(framed);
  });
  QS_TRY(std::move(failure));
  return std::move(builder).finish();
}

}  // namespace quill
