/*
 * Tests the image header, superblock slot encoding and selection, the anchor-and-superblock
 * update, image initialisation and format-minor raises against in-memory stores. RecordingStore
 * logs each write and sync so tests can check the order of operations. fail_each_call reruns an
 * operation with its first, second and later store calls failing, to count the calls and confirm
 * that each error is returned. Images are built from encode_header, hand-made slots and new_image,
 * then inspected through slot_at, read_current_superblock and list_segments.
 */
#include "core/pager.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/fault_store.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace quill {
namespace {

// Gives a byte pointer into a string for the store_u* and load_u* helpers, which patch fields in
// place.
unsigned char* raw(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Errors are compared by message and details, so two errors of one variant with different values
// count as different.
void expect_error(const EngineError& got, const EngineError& want) {
  EXPECT_EQ(got.message(), want.message());
  EXPECT_EQ(got.details(), want.details());
}

// A VecStore that logs its writes and syncs in order.
class RecordingStore final : public ByteStore {
 public:
  // A sync entry has `sync` set, offset 0 and no data; a write entry keeps its offset and a copy
  // of its bytes.
  struct Op {
    bool sync;
    uint64_t offset;
    std::string data;
  };

  explicit RecordingStore(std::string initial = {}) : inner_(std::move(initial)) {}

  Result<uint64_t> length() const override { return inner_.length(); }
  Status read_at(uint64_t offset, void* dest, size_t n) const override { return inner_.read_at(offset, dest, n); }
  // The write is logged before it is forwarded, so the log also shows writes that the inner store
  // refuses.
  Status write_at(uint64_t offset, std::string_view data) override {
    ops.push_back({false, offset, std::string(data)});
    return inner_.write_at(offset, data);
  }
  Status set_length(uint64_t n) override { return inner_.set_length(n); }
  // Syncs are only logged, never forwarded to the VecStore, and they always succeed.
  Status sync() override {
    ops.push_back({true, 0, {}});
    return ok_status();
  }

  const std::string& bytes() const { return inner_.bytes(); }

  std::vector<Op> ops;

 private:
  VecStore inner_;
};

// Tests match this text through io_text to tell an injected failure from any other error.
EngineError injected() { return EngineError::io(IoKind::Other, "injected failure"); }

// Fails the 1st, 2nd, ... call of `op` until `run` succeeds without a fault;
// every injected failure must be returned. Returns how many failure points
// there were.
template <class Run>
int fail_each_call(FaultOp op, const std::string& initial, Run run) {
  // Attempt n fails the nth call of `op`. The first attempt in which no fault fires made fewer
  // than n such calls, so n - 1 is the call count. For example, two writes fire at n = 1 and 2,
  // none fires at n = 3, and the result is 2.
  for (int n = 1; n < 100; ++n) {
    FaultInjectingStore store(initial);
    store.fail_nth(op, n, injected());
    const Status status = run(store);
    if (store.faults_fired() == 0) {
      EXPECT_TRUE(status.ok()) << status.error().message();
      return n - 1;
    }
    // A fault that fired while the status stayed ok would hide a failed write or sync.
    if (status.ok()) {
      ADD_FAILURE() << "failure " << n << " was swallowed";
    } else {
      EXPECT_EQ(status.error().io_text(), "injected failure");
    }
  }
  ADD_FAILURE() << "never completed";
  return -1;
}

// ---- file header ----

TEST(FileHeaderTest, EncodesTheDocumentedBytes) {
  const std::string want = std::string("TDB0\0\0\x06\0\x20\0\0\0", 12) + std::string(20, '\0');
  // The expected bytes carry the fields the loop reads back: minor 6 and header length 32, with
  // the reserved field zero.
  EXPECT_EQ(encode_header(6), want);
  for (uint16_t minor = 2; minor <= 6; ++minor) {
    auto h = decode_header(encode_header(minor));
    ASSERT_TRUE(h.ok()) << minor;
    EXPECT_EQ(h->minor, minor);
    EXPECT_EQ(h->header_length, 32u);
    EXPECT_EQ(h->reserved, 0u);
  }
}

TEST(FileHeaderTest, DecodeErrorsComeInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    EngineError want;
  };
  // Sets the major at offset 4 and the last magic byte; the default '0' keeps the magic valid.
  const auto with = [](uint16_t major, uint16_t minor, char magic_last = '0') {
    std::string h = encode_header(minor);
    store_u16(raw(h) + 4, major);
    h[3] = magic_last;
    return h;
  };
  // The third case breaks both the magic and the major and gets BadMagic, so the magic is checked
  // first. Minors 1 and 7 lie just outside the 2..6 range that the round-trip loop accepts.
  const std::vector<Case> cases = {
      {"empty", "", EngineError::truncated_header(0, 32)},
      {"31 bytes", encode_header(6).substr(0, 31), EngineError::truncated_header(31, 32)},
      {"magic before version", with(1, 9, '1'), EngineError::bad_magic({0x54, 0x44, 0x42, 0x31})},
      {"major 1", with(1, 6), EngineError::unsupported_version(1, 6)},
      {"minor 1", with(0, 1), EngineError::unsupported_version(0, 1)},
      {"minor 7", with(0, 7), EngineError::unsupported_version(0, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_header(c.bytes);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), c.want);
  }
  // Header length, reserved and padding are not checked.
  std::string odd = encode_header(4);
  // Offset 8 holds the header length, 12 the 8-byte reserved field, and 31 is padding.
  store_u32(raw(odd) + 8, 99);
  store_u64(raw(odd) + 12, 0x1122334455667788ull);
  odd[31] = 'p';
  auto h = decode_header(odd);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->header_length, 99u);
  EXPECT_EQ(h->reserved, 0x1122334455667788ull);
}

// ---- superblock slots ----

std::string valid_slot(uint64_t generation, uint64_t anchor_offset = 0) {
  SuperblockSlot s;
  s.generation = generation;
  s.anchor_offset = anchor_offset;
  // A slot names an 18-byte anchor only when it has an anchor offset; offset 0 leaves the anchor
  // length 0.
  s.anchor_payload_length = anchor_offset ? 18 : 0;
  return encode_superblock(s);
}

// Right magic and version, wrong checksum: peeks as usable.
std::string damaged_slot(uint64_t generation) {
  std::string s = valid_slot(generation);
  // Byte 17 lies in the anchor-offset field (16..24), so only the checksum stops matching.
  s[17] ^= 0x01;
  return s;
}

std::string blank_slot() { return std::string(kSuperblockSize, '\0'); }

// A version-0 slot: bytes 0..29 as in version 1, checksum at 32 over 0..32.
// Bytes 36..48 hold junk that a version-1 reader would take for a checkpoint.
std::string v0_slot(uint64_t generation, uint64_t anchor_offset) {
  std::string s = valid_slot(generation, anchor_offset);
  store_u16(raw(s) + 4, 0);
  store_u64(raw(s) + 36, 12345);
  store_u32(raw(s) + 44, 77);
  // Clearing the version-1 checksum at 48 means the slot decodes only through the checksum at 32.
  store_u32(raw(s) + 48, 0);
  // This is computed last because it covers the version field set to 0 above.
  store_u32(raw(s) + 32, crc32c(s.data(), 32));
  return s;
}

std::string image_with_slots(const std::string& a, const std::string& b) {
  // Places the slots back to back after the 32-byte header, 8224 bytes in all with no log;
  // read_superblock_slots finds them there in these tests.
  return encode_header(6) + a + b;
}

TEST(SuperblockTest, LayoutRoundTrips) {
  // Fields in order: generation, anchor offset, checkpoint offset, anchor length, checkpoint
  // length, reserved. Distinct byte patterns show that each field lands at its own offset.
  SuperblockSlot slot{0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, 18, 0x31323334, 0};
  std::string bytes = encode_superblock(slot);
  ASSERT_EQ(bytes.size(), kSuperblockSize);
  const unsigned char* p = raw(bytes);
  EXPECT_EQ(bytes.substr(0, 8), std::string("TSB0\x01\0\0\0", 8));
  EXPECT_EQ(load_u64(p + 8), slot.generation);
  EXPECT_EQ(load_u64(p + 16), slot.anchor_offset);
  EXPECT_EQ(load_u32(p + 24), 18u);
  // Bytes 28..36 are zero; the reserved byte sits at 28, as the reserved case below shows.
  EXPECT_EQ(bytes.substr(28, 8), std::string(8, '\0'));
  EXPECT_EQ(load_u64(p + 36), slot.checkpoint_offset);
  EXPECT_EQ(load_u32(p + 44), slot.checkpoint_payload_length);
  // The version-1 checksum is crc32c over the first 48 bytes, stored at 48, and everything from 52
  // on is zero.
  EXPECT_EQ(load_u32(p + 48), crc32c(p, 48));
  EXPECT_EQ(bytes.substr(52), std::string(kSuperblockSize - 52, '\0'));

  auto back = decode_superblock(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), slot);
}

TEST(SuperblockTest, DecodeErrorsComeInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    EngineError want;
  };
  // version2 also sets the reserved byte, so getting UnsupportedVersion (0, 2) shows that the
  // version is checked before the reserved byte. bad_magic copies it and shows that the magic
  // comes first of all.
  std::string version2 = valid_slot(3);
  store_u16(raw(version2) + 4, 2);
  version2[28] = 1;
  std::string reserved = valid_slot(3);
  // A nonzero reserved byte reports UnsupportedVersion with the byte's value as the minor, 5 here.
  reserved[28] = 5;
  std::string bad_magic = version2;
  bad_magic[0] = 'X';
  std::string checksum_moved = v0_slot(3, 0);
  store_u16(raw(checksum_moved) + 4, 1);  // version 1 looks for its checksum at 48
  const std::vector<Case> cases = {
      {"short", valid_slot(3).substr(0, 4095), EngineError::truncated_superblock(4095, 4096)},
      {"magic first", bad_magic, EngineError::bad_superblock_magic({0x58, 0x53, 0x42, 0x30})},
      {"version before reserved", version2, EngineError::unsupported_version(0, 2)},
      {"reserved byte", reserved, EngineError::unsupported_version(0, 5)},
      {"checksum", damaged_slot(3), EngineError::bad_superblock_checksum()},
      {"version 1 checksum at 48", checksum_moved, EngineError::bad_superblock_checksum()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_superblock(c.bytes);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), c.want);
  }
}

TEST(SuperblockTest, VersionZeroHasNoCheckpoint) {
  const std::string v0 = v0_slot(4, 9000);
  auto slot = decode_superblock(v0);
  ASSERT_TRUE(slot.ok()) << slot.error().message();
  // The expected slot is generation 4 and anchor 9000 with length 18, with both checkpoint fields
  // zero.
  EXPECT_EQ(slot.value(), (SuperblockSlot{4, 9000, 0, 18, 0, 0}));

  std::string damaged = v0;
  damaged[30] = 1;  // padding inside the version-0 checksum range
  EXPECT_TRUE(decode_superblock(damaged).error().is(FormatVariant::BadSuperblockChecksum));
}

TEST(SuperblockTest, PeekIgnoresTheChecksumOnly) {
  // Version 2 is unknown, so a peek refuses it. A peek needs a full-size slot with known magic and
  // version and never checks the checksum, so a damaged slot still yields its generation.
  std::string v2 = valid_slot(8);
  store_u16(raw(v2) + 4, 2);
  struct Case {
    const char* name;
    std::string bytes;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"valid", valid_slot(8), true},
      {"bad checksum", damaged_slot(8), true},
      {"version 0", v0_slot(8, 0), true},
      {"version 2", v2, false},
      {"blank", blank_slot(), false},
      {"short", valid_slot(8).substr(0, 100), false},
  };
  for (const Case& c : cases) {
    const SuperblockPeek peek = peek_superblock(c.bytes);
    EXPECT_EQ(peek.usable, c.usable) << c.name;
    if (c.usable) {
      EXPECT_EQ(peek.generation, 8u) << c.name;
    }
  }
}

TEST(SuperblockSelectionTest, PicksNewestAndRefusesDamagedNewerSlot) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    std::optional<SlotPosition> current;  // nullopt: BadSuperblockChecksum
    uint64_t generation;
    SlotPosition target;
  };
  // The higher generation wins, and equal generations go to A. A damaged slot that peeks newer
  // than the valid one fails selection, while a damaged older or equal one is passed over, and a
  // blank slot never wins. The target is the slot that is not current; when selection fails it is
  // the damaged newer slot, or B when neither decodes.
  const std::vector<Case> cases = {
      {"equal generations pick A", valid_slot(5, 100), valid_slot(5, 200), SlotPosition::A, 5, SlotPosition::B},
      {"newer B", valid_slot(5), valid_slot(6), SlotPosition::B, 6, SlotPosition::A},
      {"newer A", valid_slot(9), valid_slot(6), SlotPosition::A, 9, SlotPosition::B},
      {"damaged newer B", valid_slot(7), damaged_slot(9), std::nullopt, 0, SlotPosition::B},
      {"damaged older B", valid_slot(7), damaged_slot(6), SlotPosition::A, 7, SlotPosition::B},
      {"damaged equal B", valid_slot(7), damaged_slot(7), SlotPosition::A, 7, SlotPosition::B},
      {"damaged newer A", damaged_slot(9), valid_slot(7), std::nullopt, 0, SlotPosition::A},
      {"damaged older A", damaged_slot(6), valid_slot(7), SlotPosition::B, 7, SlotPosition::A},
      {"blank B", valid_slot(2), blank_slot(), SlotPosition::A, 2, SlotPosition::B},
      {"blank A", blank_slot(), valid_slot(2), SlotPosition::B, 2, SlotPosition::A},
      {"neither decodes", damaged_slot(1), blank_slot(), std::nullopt, 0, SlotPosition::B},
      {"version 0 A", v0_slot(4, 300), valid_slot(3), SlotPosition::A, 4, SlotPosition::B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VecStore store(image_with_slots(c.a, c.b));
    auto slots = read_superblock_slots(store);
    ASSERT_TRUE(slots.ok());
    EXPECT_EQ(superblock_write_target(slots.value()), c.target);
    auto current = select_current_superblock(slots.value());
    // read_current_superblock must agree with selecting from the separately read slots.
    auto read = read_current_superblock(store);
    if (!c.current) {
      ASSERT_FALSE(current.ok());
      expect_error(current.error(), EngineError::bad_superblock_checksum());
      ASSERT_FALSE(read.ok());
      expect_error(read.error(), EngineError::bad_superblock_checksum());
      continue;
    }
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current->position, *c.current);
    EXPECT_EQ(current->slot.generation, c.generation);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), current->slot);
  }
}

TEST(SuperblockSelectionTest, ShortImageIsAReadError) {
  // Only slot A fits in this image, so reading slot B fails with an I/O error.
  VecStore store(encode_header(6) + valid_slot(1));
  auto r = read_current_superblock(store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().category(), ErrorCategory::Io);
}

// ---- anchor and superblock update ----

TEST(AnchorPayloadTest, EncodesAndDecodes) {
  const std::string bytes = encode_anchor_payload(8224);
  ASSERT_EQ(bytes.size(), 18u);
  // The fields are little-endian: version 0, own offset 8224 at offset 2 and the constant 50 at
  // offset 10.
  EXPECT_EQ(bytes, std::string("\0\0\x20\x20\0\0\0\0\0\0\x32\0\0\0\0\0\0\0", 18));
  auto a = decode_anchor_payload(bytes);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->own_offset, 8224u);
  EXPECT_EQ(a->constant, 50u);

  // The errors reuse the header variants, with 18 as the wanted length and the version reported as
  // the minor.
  expect_error(decode_anchor_payload(bytes.substr(0, 17)).error(), EngineError::truncated_header(17, 18));
  std::string v1 = bytes;
  v1[0] = 1;
  expect_error(decode_anchor_payload(v1).error(), EngineError::unsupported_version(0, 1));
}

VecStore new_image() {
  VecStore store;
  EXPECT_TRUE(initialize_empty_image(store).ok());
  return store;
}

SuperblockSlot slot_at(const ByteStore& store, SlotPosition position) {
  auto bytes = store.read_string(slot_offset(position), kSuperblockSize);
  EXPECT_TRUE(bytes.ok());
  auto slot = decode_superblock(bytes.value());
  EXPECT_TRUE(slot.ok());
  // A slot that fails to read or decode records a test failure and yields a default slot, so the
  // caller's comparisons still run.
  return slot.ok() ? slot.value() : SuperblockSlot{};
}

TEST(WriteAnchorTest, AlternatesSlotsAndCarriesTheCheckpoint) {
  VecStore store = new_image();
  const SuperblockSlot b_before = slot_at(store, SlotPosition::B);

  // A new image has B current at generation 2, so the first update writes A at generation 3. Its
  // anchor goes at the old end, 8274, and the image grows by one 50-byte anchor segment.
  auto w1 = write_anchor_and_superblock(store, kLogStart, std::nullopt);
  ASSERT_TRUE(w1.ok());
  EXPECT_EQ(w1.value(), (SuperblockSlot{3, kEmptyImageSize, 0, 18, 0, 0}));
  EXPECT_EQ(slot_at(store, SlotPosition::A), w1.value());
  EXPECT_EQ(slot_at(store, SlotPosition::B), b_before);
  EXPECT_EQ(store.bytes().size(), kEmptyImageSize + 50);

  // The second update goes to B at generation 4 and sets the checkpoint; the third returns to A at
  // generation 5 and keeps that checkpoint without being given one.
  auto w2 = write_anchor_and_superblock(store, kLogStart, CheckpointPointer{kLogStart, 4000});
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2.value(), (SuperblockSlot{4, kEmptyImageSize + 50, kLogStart, 18, 4000, 0}));
  EXPECT_EQ(slot_at(store, SlotPosition::B), w2.value());

  auto w3 = write_anchor_and_superblock(store, kLogStart, std::nullopt);
  ASSERT_TRUE(w3.ok());
  EXPECT_EQ(w3.value(), (SuperblockSlot{5, kEmptyImageSize + 100, kLogStart, 18, 4000, 0}));
  auto current = read_current_superblock(store);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current.value(), w3.value());

  // Every anchor names its own offset, and the log walks cleanly.
  auto segments = list_segments(store, kLogStart);
  ASSERT_TRUE(segments.ok());
  // The four anchors are the one from initialisation plus one per update, 50 bytes apart.
  ASSERT_EQ(segments->size(), 4u);
  for (const SegmentInfo& seg : segments.value()) {
    EXPECT_EQ(seg.kind, SegmentKind::Anchor);
    auto payload = read_segment_payload(store, seg);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(decode_anchor_payload(payload.value())->own_offset, seg.offset);
  }
}

TEST(WriteAnchorTest, AnchorThenSlotThenSync) {
  RecordingStore store(new_image().bytes());
  ASSERT_TRUE(write_anchor_and_superblock(store, kLogStart, std::nullopt).ok());
  // The update makes exactly three calls: the anchor write at the old end, the 4096-byte slot A,
  // then one sync.
  ASSERT_EQ(store.ops.size(), 3u);
  EXPECT_EQ(store.ops[0].offset, kEmptyImageSize);
  EXPECT_EQ(store.ops[0].data.size(), 50u);
  EXPECT_EQ(store.ops[1].offset, kSlotAOffset);
  EXPECT_EQ(store.ops[1].data.size(), kSuperblockSize);
  EXPECT_TRUE(store.ops[2].sync);

  const std::string image = new_image().bytes();
  const auto update = [](ByteStore& st) -> Status {
    QS_TRY(write_anchor_and_superblock(st, kLogStart, std::nullopt));
    return ok_status();
  };
  // The update makes two writes, one sync and two reads, and each injected failure is returned.
  EXPECT_EQ(fail_each_call(FaultOp::Write, image, update), 2);
  EXPECT_EQ(fail_each_call(FaultOp::Sync, image, update), 1);
  EXPECT_EQ(fail_each_call(FaultOp::Read, image, update), 2);
}

// A power cut anywhere in the update leaves an image whose superblock reads
// as the old or the new slot. A slot's meaningful first 52 bytes lie inside
// one disk sector, so cuts within them are not modelled.
TEST(WriteAnchorTest, PowerCutLeavesOldOrNewSuperblock) {
  const std::string image = new_image().bytes();
  const CheckpointPointer checkpoint{kLogStart, 18};
  VecStore finished(image);
  const SuperblockSlot before = read_current_superblock(finished).value();
  // The finished run gives the slot expected once the cut keeps the update; the failing run below
  // repeats the update on the same starting image.
  auto after = write_anchor_and_superblock(finished, kLogStart, checkpoint);
  ASSERT_TRUE(after.ok());

  // The update's writes, captured before its final sync.
  PowerCutStore power(image);
  FaultInjectingStore no_sync(power);
  // Failing the only sync leaves both writes unsynced in PowerCutStore, so each cut point can be
  // replayed.
  no_sync.fail_nth(FaultOp::Sync, 1, injected());
  ASSERT_FALSE(write_anchor_and_superblock(no_sync, kLogStart, checkpoint).ok());
  ASSERT_EQ(power.unsynced_changes().size(), 2u);  // the anchor, then the slot

  for (size_t applied = 0; applied <= 2; ++applied) {
    // Each cut applies the first `applied` changes in full and `partial` bytes of the next one. 52
    // bytes cover a slot's fields and its checksum at 48.
    for (size_t partial : {size_t{0}, size_t{10}, size_t{52}, size_t{4095}}) {
      if (applied == 1 && partial > 0 && partial < 52) continue;
      SCOPED_TRACE(::testing::Message() << applied << " changes + " << partial << " bytes");
      VecStore cut(power.image_after_power_cut(applied, partial));
      auto current = read_current_superblock(cut);
      ASSERT_TRUE(current.ok()) << current.error().message();
      // The new slot counts only once its first 52 bytes are in; a partial anchor alone leaves the
      // old slot current.
      const bool slot_landed = applied == 2 || (applied == 1 && partial >= 52);
      EXPECT_EQ(current.value(), slot_landed ? after.value() : before);
    }
  }
}

TEST(WriteAnchorTest, VersionZeroSlotIsReplacedInTheOtherPosition) {
  const std::string v0 = v0_slot(4, 0);
  VecStore store(image_with_slots(v0, blank_slot()));
  auto before = read_current_superblock(store);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->checkpoint_offset, 0u);
  EXPECT_EQ(before->checkpoint_payload_length, 0u);

  // A (version 0, generation 4) is current, so B is written as version 1 at generation 5. The
  // image is exactly kLogStart long, so the anchor goes at kLogStart.
  auto written = write_anchor_and_superblock(store, kLogStart, std::nullopt);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), (SuperblockSlot{5, kLogStart, 0, 18, 0, 0}));
  // The version-0 slot stays byte for byte, and B now carries version 1 at offset 4.
  EXPECT_EQ(store.bytes().substr(kSlotAOffset, kSuperblockSize), v0);
  EXPECT_EQ(load_u16(reinterpret_cast<const unsigned char*>(store.bytes().data()) + kSlotBOffset + 4), 1u);
  EXPECT_EQ(read_current_superblock(store).value(), written.value());
}

TEST(WriteAnchorTest, FailedSelectionStartsOverAtGenerationOne) {
  // A claims generation 9 but is damaged; B (generation 7) holds a checkpoint.
  SuperblockSlot b{7, 0, 9999, 0, 64, 0};
  VecStore store(image_with_slots(damaged_slot(9), encode_superblock(b)));
  // A's damaged generation 9 outranks B, so selection fails and the update starts over at
  // generation 1 with no checkpoint, written over A.
  auto written = write_anchor_and_superblock(store, kLogStart, std::nullopt);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), (SuperblockSlot{1, kLogStart, 0, 18, 0, 0}));
  EXPECT_EQ(slot_at(store, SlotPosition::A), written.value());
  // B's generation 7 beats the restarted generation 1, so B stays current.
  EXPECT_EQ(read_current_superblock(store).value(), b);

  VecStore blank(image_with_slots(blank_slot(), blank_slot()));
  // With both slots blank the restart goes to B, and a given checkpoint is still recorded.
  auto fresh = write_anchor_and_superblock(blank, kLogStart, CheckpointPointer{kLogStart, 10});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh.value(), (SuperblockSlot{1, kLogStart, kLogStart, 18, 10, 0}));
  EXPECT_EQ(slot_at(blank, SlotPosition::B), fresh.value());
}

TEST(WriteAnchorTest, GenerationSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // At generation UINT64_MAX the next slot keeps the maximum instead of wrapping to zero.
  VecStore store(image_with_slots(valid_slot(kMax), blank_slot()));
  auto written = write_anchor_and_superblock(store, kLogStart, std::nullopt);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->generation, kMax);
  EXPECT_EQ(slot_at(store, SlotPosition::B).generation, kMax);
}

TEST(AppendWithAnchorTest, SameImageAsAppendThenAnchorWithOneWriteFewer) {
  std::string group;
  // encode_segment appends each of the three segments to `group`.
  encode_segment(SegmentKind::TxnBegin, std::string(24, 'b'), group);
  encode_segment(SegmentKind::Record, "payload", group);
  encode_segment(SegmentKind::TxnCommit, std::string(24, 'c'), group);
  VecStore separate = new_image();
  ASSERT_TRUE(append_encoded(separate, group).ok());
  auto expected = write_anchor_and_superblock(separate, kLogStart, std::nullopt);
  ASSERT_TRUE(expected.ok());

  RecordingStore joined(new_image().bytes());
  auto written = append_with_anchor(joined, kLogStart, group);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written.value(), expected.value());
  // The joined append must leave the same bytes and slot as append_encoded followed by a separate
  // anchor update.
  EXPECT_EQ(joined.bytes(), separate.bytes());
  ASSERT_EQ(joined.ops.size(), 3u);
  EXPECT_EQ(joined.ops[0].offset, kEmptyImageSize);
  // One write carries the group plus the 50-byte anchor, starting at the old end, 8274.
  EXPECT_EQ(joined.ops[0].data.size(), group.size() + 50);
  EXPECT_EQ(joined.ops[1].offset, kSlotAOffset);
  EXPECT_TRUE(joined.ops[2].sync);

  const auto append = [&](ByteStore& st) -> Status {
    QS_TRY(append_with_anchor(st, kLogStart, group));
    return ok_status();
  };
  const std::string image = new_image().bytes();
  // Two writes and one sync, and each failure is returned.
  EXPECT_EQ(fail_each_call(FaultOp::Write, image, append), 2);
  EXPECT_EQ(fail_each_call(FaultOp::Sync, image, append), 1);

  // Framing that does not decode is refused before anything is written.
  VecStore store = new_image();
  // Dropping the last byte leaves the framing short; the image stays byte for byte as before.
  auto refused = append_with_anchor(store, kLogStart, group.substr(0, group.size() - 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(store.bytes(), image);
}

// ---- initialisation ----

TEST(InitializeImageTest, EmptyStoreBecomesANewImage) {
  RecordingStore store;
  ASSERT_TRUE(initialize_empty_image(store).ok());
  const std::string& bytes = store.bytes();
  ASSERT_EQ(bytes.size(), 8274u);
  EXPECT_EQ(bytes.substr(0, 32), encode_header(6));
  // Slot A keeps the generation-1 skeleton with no anchor. B holds generation 2 and names the
  // anchor at 8224 with length 18, so B is current.
  EXPECT_EQ(slot_at(store, SlotPosition::A), (SuperblockSlot{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot_at(store, SlotPosition::B), (SuperblockSlot{2, 8224, 0, 18, 0, 0}));
  EXPECT_EQ(read_current_superblock(store).value().generation, 2u);

  auto segments = list_segments(store, kLogStart);
  ASSERT_TRUE(segments.ok());
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ(segments->at(0).offset, 8224u);
  EXPECT_EQ(segments->at(0).kind, SegmentKind::Anchor);
  EXPECT_EQ(segments->at(0).payload_length, 18u);
  // The anchor payload follows its 32-byte segment header and names 8224.
  EXPECT_EQ(bytes.substr(8224 + 32), encode_anchor_payload(8224));
  EXPECT_TRUE(store.ops.back().sync);

  // An error in any step is returned.
  EXPECT_EQ(fail_each_call(FaultOp::Write, "", initialize_empty_image), 6);
  EXPECT_EQ(fail_each_call(FaultOp::Sync, "", initialize_empty_image), 2);
}

TEST(InitializeImageTest, HeaderOnlyMinor2ImageBecomesMinor3) {
  std::string header = encode_header(2);
  // Offset 12 is the header's reserved field.
  store_u64(raw(header) + 12, 77);  // not carried over: the image is laid out anew
  VecStore store(header);
  ASSERT_TRUE(reinitialize_minor2_image(store).ok());
  ASSERT_EQ(store.bytes().size(), 8274u);
  EXPECT_EQ(store.bytes().substr(0, 32), encode_header(3));
  // Apart from the minor-3 header, the result equals a new image.
  EXPECT_EQ(store.bytes().substr(32), new_image().bytes().substr(32));
}

TEST(InitializeImageTest, OnlyHeaderOnlyMinor2ImagesAreReinitialised) {
  struct Case {
    const char* name;
    std::string bytes;
    EngineError want;
  };
  std::string bad_magic = encode_header(2);
  bad_magic[0] = 'Q';
  // Each failure leaves the store untouched. Decode errors come before the length and minor
  // checks, so a 20-byte header reports TruncatedHeader (20, 32).
  const std::vector<Case> cases = {
      {"33 bytes", encode_header(2) + "x", EngineError::unsupported_version(0, 2)},
      {"minor 3", encode_header(3), EngineError::unsupported_version(0, 3)},
      {"short", encode_header(2).substr(0, 20), EngineError::truncated_header(20, 32)},
      {"bad magic", bad_magic, EngineError::bad_magic({'Q', 'D', 'B', '0'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VecStore store(c.bytes);
    auto r = reinitialize_minor2_image(store);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), c.want);
    EXPECT_EQ(store.bytes(), c.bytes);
  }
}

// ---- raising the format minor ----

// A minor-`minor` image whose header has unusual bytes 8..32, which every
// rewrite must keep.
std::string image_at_minor(uint16_t minor) {
  std::string header = encode_header(minor);
  store_u32(raw(header) + 8, 32);
  // The reserved value and padding pattern differ from encode_header's zeros, so a step must patch
  // only the minor to keep them.
  store_u64(raw(header) + 12, 0xA1A2A3A4A5A6A7A8ull);
  for (size_t i = 20; i < 32; ++i) header[i] = static_cast<char>(i);
  return header + new_image().bytes().substr(32);
}

// Each logged write must be a 32-byte header write at offset 0, followed at once by a sync; the
// minor is read from offset 6 of each.
std::vector<uint16_t> minors_written(const RecordingStore& store) {
  std::vector<uint16_t> minors;
  for (size_t i = 0; i < store.ops.size(); ++i) {
    const auto& op = store.ops[i];
    if (op.sync) continue;
    EXPECT_EQ(op.offset, 0u);
    EXPECT_EQ(op.data.size(), 32u);
    EXPECT_TRUE(i + 1 < store.ops.size() && store.ops[i + 1].sync) << "each rewrite is synced";
    minors.push_back(load_u16(reinterpret_cast<const unsigned char*>(op.data.data()) + 6));
  }
  return minors;
}

TEST(RaiseFormatMinorTest, StepsRewriteOnlyTheMinor) {
  struct Case {
    uint16_t start;
    uint16_t target;
    std::vector<uint16_t> written;
  };
  // Target 6 steps through each minor above the start, target 5 jumps straight to 5 from 3 or 4,
  // and target 4 goes only to 4. A start at or above the target writes nothing.
  const std::vector<Case> cases = {
      {3, 6, {4, 5, 6}}, {4, 6, {5, 6}}, {5, 6, {6}}, {6, 6, {}}, {3, 5, {5}},
      {4, 5, {5}},       {5, 5, {}},     {6, 5, {}},  {3, 4, {4}}, {4, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " -> " << c.target);
    const std::string before = image_at_minor(c.start);
    RecordingStore store(before);
    uint16_t minor = c.start;
    ASSERT_TRUE(raise_format_minor(store, minor, c.target).ok());
    EXPECT_EQ(minors_written(store), c.written);
    const uint16_t final_minor = c.written.empty() ? c.start : c.written.back();
    EXPECT_EQ(minor, final_minor);
    EXPECT_EQ(decode_header(store.bytes()).value().minor, final_minor);
    // Everything outside bytes 6..8 must equal the starting image.
    EXPECT_EQ(store.bytes().substr(8), before.substr(8));
    EXPECT_EQ(store.bytes().substr(0, 6), before.substr(0, 6));
  }
}

TEST(RaiseFormatMinorTest, FailureStopsAtTheLastCompletedStep) {
  FaultInjectingStore failing_write(image_at_minor(3));
  // The second write is the step to 5, so the step to 4 has completed and stays both on disk and
  // in `minor`.
  failing_write.fail_nth(FaultOp::Write, 2, injected());
  uint16_t minor = 3;
  EXPECT_FALSE(raise_format_minor(failing_write, minor, 6).ok());
  EXPECT_EQ(minor, 4);
  EXPECT_EQ(decode_header(failing_write.owned()->bytes()).value().minor, 4);

  // The handle's minor changes only after the step's sync succeeded.
  FaultInjectingStore failing_sync(image_at_minor(3));
  // The first sync follows the step-to-4 write, and its failure keeps the handle at 3.
  failing_sync.fail_nth(FaultOp::Sync, 1, injected());
  minor = 3;
  EXPECT_FALSE(raise_format_minor(failing_sync, minor, 6).ok());
  EXPECT_EQ(minor, 3);

  std::string damaged = image_at_minor(3);
  damaged[0] = 'X';
  // A bad magic fails the decode in the first step, before any write.
  FaultInjectingStore bad_header(damaged);
  minor = 3;
  auto r = raise_format_minor(bad_header, minor, 6);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FormatVariant::BadMagic));
  EXPECT_EQ(minor, 3);
  EXPECT_EQ(bad_header.calls(FaultOp::Write), 0u);
}

TEST(RaiseFormatMinorTest, HandleMinorDecidesWhetherAStepRuns) {
  RecordingStore store(image_at_minor(3));
  // The stored header says 3 but the handle says 6, so no step writes or syncs anything.
  uint16_t minor = 6;
  ASSERT_TRUE(raise_format_minor(store, minor, 6).ok());
  EXPECT_TRUE(store.ops.empty());
}

}  // namespace
}  // namespace quill
