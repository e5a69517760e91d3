// Open-time recovery of damaged log tails: every reason with its exact cut,
// strict versus auto-truncate, damage that is never repaired, and the
// superblock an open that cut the tail or passed over an unusable anchor or
// checkpoint leaves behind.
#include <gtest/gtest.h>

#include <functional>

#include "core/db/db_test_support.h"
#include "core/db/recovery.h"
#include "core/store/file_ops.h"
#include "core/testing/fault_store.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

std::string flip_last_byte(std::string framed) {
  framed.back() = static_cast<char>(framed.back() ^ 0x5a);
  return framed;
}

// A clean minor-6 image holding "users" with rows 1 and 2, and payloads to
// build damaged tails from.
struct BaseImage {
  std::string image;
  std::string change_new;  // framed index delta and record inserting row 99
  std::string record_new;  // the record segment alone
  StateDump state;

  static BaseImage make() {
    BaseImage base;
    auto db = Database::open_in_memory();
    EXPECT_TRUE(db.ok());
    const uint32_t users = register_users(**db);
    EXPECT_TRUE((*db)->insert(users, user(1, "a@x", 10)).ok());
    EXPECT_TRUE((*db)->insert(users, user(2, "b@x", 20)).ok());
    base.state = dump(**db);
    base.image = image_of(**db);
    // Row 99's segments as the write path frames them, taken from a write
    // that is then left out of the base image.
    EXPECT_TRUE((*db)->insert(users, user(99, "z@x", 5)).ok());
    const std::string with_99 = image_of(**db);
    for (const SegmentInfo& s : segments_of(with_99))
      if (s.offset >= base.image.size() && is_data_kind(s.kind))
        base.change_new += with_99.substr(s.offset, s.end() - s.offset);
    const SegmentInfo last = segments_of(with_99).back();
    EXPECT_EQ(last.kind, SegmentKind::Anchor);
    const SegmentInfo record = segments_of(with_99).end()[-3];  // before commit and anchor
    EXPECT_EQ(record.kind, SegmentKind::Record);
    base.record_new = with_99.substr(record.offset, record.end() - record.offset);
    return base;
  }
};

class RecoveryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    base_ = BaseImage::make();
    file_ = path("r.db");
  }

  void write_file(const std::string& bytes) { ASSERT_TRUE(write_whole_file(file_, bytes).ok()); }
  std::string file_bytes() {
    auto bytes = read_whole_file(file_);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
  }

  BaseImage base_;
  std::string file_;
};

struct TailCase {
  const char* name;
  std::string tail;  // appended to the base image
  const char* reason;
  size_t kept = 0;  // leading bytes of the tail before the safe end
};

// A spill-run segment (never verified, never replayed) sized so that the
// next segment header starts 10 bytes before a 512-byte sector boundary.
std::string pad_to_sector_minus_10(uint64_t at) {
  uint64_t target = (at + 32 + 10) / 512 * 512 + 512 - 10;
  return segment(SegmentKind::SpillRun, std::string(static_cast<size_t>(target - at - 32), 's'));
}

TEST_F(RecoveryTest, EachDamagedTailIsRefusedByStrictAndCutByAutoTruncate) {
  // `r` is a whole index delta and record; `record` the record alone.
  const std::string r = base_.change_new;
  const std::string record = base_.record_new;
  const std::string group = begin_marker(4) + r + commit_marker(4);
  const std::vector<TailCase> cases = {
      {"header fragment", record.substr(0, 20), "torn_tail"},
      {"payload past the end", record.substr(0, record.size() - 1), "torn_tail"},
      {"bad payload checksum", flip_last_byte(record), "torn_tail"},
      {"seven garbage bytes", "garbage", "torn_tail"},
      {"zero bytes to the end", std::string(100, '\0'), "torn_tail"},
      {"fragment after a whole group", group + r.substr(0, 20), "torn_tail", group.size()},
      {"begin without commit", begin_marker(9) + r + r, "uncommitted_transaction"},
      {"second begin before commit", begin_marker(4) + r + begin_marker(5) + r + commit_marker(5),
       "uncommitted_transaction"},
      {"commit id differs", begin_marker(4) + r + commit_marker(5), "txn_id_mismatch"},
      {"orphan commit before a whole group", commit_marker(3) + group, "orphan_txn_commit"},
      {"damage inside its own group", begin_marker(7) + flip_last_byte(r) + r + commit_marker(7),
       "uncommitted_transaction"},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& tail = c.tail;
    const std::string damaged = base_.image + tail;
    const uint64_t safe_end = base_.image.size() + c.kept;
    const std::string message = std::string("format error: unclean log tail (strict open): ") +
                                c.reason + "; safe truncate end offset " + std::to_string(safe_end);

    write_file(damaged);
    auto strict = Database::open_file(file_, true, RecoveryMode::Strict);
    ASSERT_FALSE(strict.ok());
    EXPECT_TRUE(strict.error().is(FormatVariant::UncleanLogTail));
    EXPECT_EQ(strict.error().message(), message);
    EXPECT_TRUE(file_bytes() == damaged) << "a strict open changed the file";

    {
      auto cut = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
      ASSERT_TRUE(cut.ok()) << cut.error().message();
      EXPECT_EQ((*cut)->recovery_info().truncated_bytes, tail.size() - c.kept);
      EXPECT_EQ((*cut)->recovery_info().truncate_reason, std::optional<std::string>(c.reason));
      // Row 99 lives only in the tail: present exactly when its group was kept.
      EXPECT_EQ((*cut)->get(1, ScalarValue::int64(99))->has_value(), c.kept > 0);
      if (c.kept == 0) {
        EXPECT_EQ(dump(**cut), base_.state);
      }
      EXPECT_TRUE(indexes_agree_with_rows(**cut));
    }
    // The cut is permanent, and the open re-anchored the file so a strict
    // open now finds it clean.
    const std::string after = file_bytes();
    EXPECT_TRUE(after.compare(kLogStart, safe_end - kLogStart, damaged, kLogStart,
                              safe_end - kLogStart) == 0)
        << "the log before the safe end changed";
    EXPECT_EQ(after.size(), safe_end + kSegmentHeaderSize + kAnchorPayloadSize);
    auto reopened = Database::open_file(file_, true, RecoveryMode::Strict);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ((*reopened)->recovery_info().truncated_bytes, 0u);
    EXPECT_EQ((*reopened)->recovery_info().truncate_reason, std::nullopt);
    EXPECT_EQ((*reopened)->get(1, ScalarValue::int64(99))->has_value(), c.kept > 0);
  }
}

TEST_F(RecoveryTest, ZeroTailFromASectorBoundaryInsideAHeaderIsTorn) {
  // A write whose first sector reached the disk and whose next sectors did
  // not: the header that straddles the boundary is cut off after 10 bytes.
  const std::string pad = pad_to_sector_minus_10(base_.image.size());
  const std::string torn = begin_marker(1).substr(0, 10) + std::string(300, '\0');
  const std::string damaged = base_.image + pad + torn;
  ASSERT_EQ((base_.image.size() + pad.size() + 10) % 512, 0u);
  write_file(damaged);
  {
    auto db = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ((*db)->recovery_info().truncated_bytes, torn.size());
    EXPECT_EQ((*db)->recovery_info().truncate_reason, std::optional<std::string>("torn_tail"));
  }

  // The same header fragment followed by anything but zeros is damage.
  write_file(base_.image + pad + begin_marker(1).substr(0, 10) + std::string(300, '\1'));
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto refused = Database::open_file(file_, true, mode);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().category(), ErrorCategory::Format) << refused.error().message();
    EXPECT_FALSE(refused.error().is(FormatVariant::UncleanLogTail)) << refused.error().message();
  }
}

TEST_F(RecoveryTest, ACutTailIsAnUncleanTailEvenWhereTheSuperblockNamesAnAnchorPastTheEnd) {
  // The last group ends in its commit marker, then the anchor the superblock
  // names: cutting into the anchor, or all of it, leaves the superblock
  // pointing past the end of the file.
  const std::vector<SegmentInfo> segments = segments_of(base_.image);
  const SegmentInfo anchor = segments.back();
  ASSERT_EQ(anchor.kind, SegmentKind::Anchor);
  uint64_t last_begin = 0;
  for (const SegmentInfo& s : segments)
    if (s.kind == SegmentKind::TxnBegin) last_begin = s.offset;
  struct Cut {
    size_t bytes;
    const char* reason;
    uint64_t safe_end;
  };
  const std::vector<Cut> cuts = {
      {1, "torn_tail", anchor.offset},
      {10, "torn_tail", anchor.offset},
      {anchor.end() - anchor.offset, "torn_tail", anchor.offset},  // the whole anchor
      {anchor.end() - anchor.offset + 1, "uncommitted_transaction", last_begin},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.bytes);
    const std::string cut = base_.image.substr(0, base_.image.size() - c.bytes);
    write_file(cut);
    auto strict = Database::open_file(file_, false, RecoveryMode::Strict);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().message(), std::string("format error: unclean log tail (strict open): ") +
                                            c.reason + "; safe truncate end offset " +
                                            std::to_string(c.safe_end));
    EXPECT_TRUE(file_bytes() == cut);

    auto opened = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ((*opened)->recovery_info().truncated_bytes, cut.size() - c.safe_end);
    EXPECT_EQ((*opened)->get(1, ScalarValue::int64(2))->has_value(), c.safe_end > last_begin);
  }
}

TEST_F(RecoveryTest, DamagedHeaderWithOnlyZerosAfterItIsATornTail) {
  // The first bytes of a group's first header reached the disk, the rest of
  // the file reads back as zeros; the header lies inside one sector.
  const uint64_t at = base_.image.size();
  const uint64_t target = (at + kSegmentHeaderSize) / 512 * 512 + 512 + 100;
  const std::string pad =
      segment(SegmentKind::SpillRun, std::string(static_cast<size_t>(target - at - 32), 's'));
  const std::string begin = begin_marker(1);
  struct Case {
    const char* name;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"magic cut short", begin.substr(0, 2)},
      {"kind missing", begin.substr(0, 6)},
      {"checksum missing", begin.substr(0, 28)},
      {"a whole header of garbage", std::string(32, 'g')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tail = c.header + std::string(300, '\0');
    const std::string damaged = base_.image + pad + tail;
    const uint64_t safe_end = base_.image.size() + pad.size();
    write_file(damaged);
    auto strict = Database::open_file(file_, true, RecoveryMode::Strict);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().message(),
              "format error: unclean log tail (strict open): torn_tail; safe truncate end offset " +
                  std::to_string(safe_end));
    {
      auto cut = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
      ASSERT_TRUE(cut.ok()) << cut.error().message();
      EXPECT_EQ((*cut)->recovery_info().truncated_bytes, tail.size());
      EXPECT_EQ((*cut)->recovery_info().truncate_reason, std::optional<std::string>("torn_tail"));
      EXPECT_EQ(dump(**cut), base_.state);
    }
    // One non-zero byte anywhere after the damaged header: damage, refused.
    std::string late_byte = damaged;
    late_byte[late_byte.size() - 1] = 1;
    write_file(late_byte);
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      auto refused = Database::open_file(file_, true, mode);
      ASSERT_FALSE(refused.ok());
      EXPECT_FALSE(refused.error().is(FormatVariant::UncleanLogTail)) << refused.error().message();
    }
    EXPECT_TRUE(file_bytes() == late_byte);
  }
}

TEST_F(RecoveryTest, MinorFiveImageHasItsOwnReason) {
  for (const std::string& tail : {base_.record_new.substr(0, 20), std::string(100, '\0')}) {
    SCOPED_TRACE(tail.size());
    std::string damaged = base_.image + tail;
    damaged.replace(0, kFileHeaderSize, encode_header(5));
    write_file(damaged);
    auto strict = Database::open_file(file_, true, RecoveryMode::Strict);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().message(),
              "format error: unclean log tail (strict open): torn_tail_pre_v6; safe truncate end "
              "offset " + std::to_string(base_.image.size()));
    auto cut = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    EXPECT_EQ((*cut)->recovery_info().truncated_bytes, tail.size());
    EXPECT_EQ((*cut)->recovery_info().truncate_reason,
              std::optional<std::string>("torn_tail_pre_v6"));
    EXPECT_EQ((*cut)->format_minor(), 5);
    EXPECT_EQ(dump(**cut), base_.state);
  }
}

TEST_F(RecoveryTest, SnapshotBytesAreCutInAutoTruncateMode) {
  // In-memory handles always open in auto-truncate mode; the handle still
  // tells what was cut.
  const std::string tail = begin_marker(3) + base_.change_new;
  auto db = Database::open_snapshot_bytes(base_.image + tail);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ((*db)->recovery_info().truncated_bytes, tail.size());
  EXPECT_EQ((*db)->recovery_info().truncate_reason,
            std::optional<std::string>("uncommitted_transaction"));
  EXPECT_EQ(dump(**db), base_.state);
  auto again = Database::open_snapshot_bytes(*(*db)->snapshot_bytes());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dump(**again), base_.state);
}

TEST_F(RecoveryTest, CleanLogReportsNothingAndIsNotWritten) {
  auto with_checkpoint = open_image(base_.image);
  ASSERT_TRUE(with_checkpoint.ok());
  ASSERT_TRUE((*with_checkpoint)->checkpoint().ok());
  for (const std::string& image : {base_.image, image_of(**with_checkpoint)}) {
    write_file(image);
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      auto db = Database::open_file(file_, true, mode);
      ASSERT_TRUE(db.ok()) << db.error().message();
      EXPECT_EQ((*db)->recovery_info().truncated_bytes, 0u);
      EXPECT_EQ((*db)->recovery_info().truncate_reason, std::nullopt);
    }
    EXPECT_TRUE(file_bytes() == image);
  }
}

TEST_F(RecoveryTest, AbortedGroupIsCleanAndNotApplied) {
  const std::string tail = begin_marker(7) + base_.change_new +
                           segment(SegmentKind::Abort, encode_txn_marker(7));
  write_file(base_.image + tail);
  auto db = Database::open_file(file_, true, RecoveryMode::Strict);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(dump(**db), base_.state);
}

TEST_F(RecoveryTest, DamageFollowedByAWholeGroupIsNeverCut) {
  // The group after the damage was written and synced after the damaged
  // data, so cutting would drop acknowledged writes.
  const std::string damaged = base_.image + flip_last_byte(base_.record_new) + begin_marker(8) +
                              base_.change_new + commit_marker(8);
  write_file(damaged);
  const std::string at = std::to_string(base_.image.size());
  auto strict = Database::open_file(file_, true, RecoveryMode::Strict);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(),
            "format error: unclean log tail (strict open): torn_tail; safe truncate end offset " + at);
  // The auto-truncate open says why it refused to cut, with the same error
  // variant.
  auto refused = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(FormatVariant::UncleanLogTail));
  EXPECT_EQ(refused.error().message(),
            "format error: unclean log tail (auto-truncate refused: whole committed groups follow "
            "the damage at offset " + at + "): torn_tail; safe truncate end offset " + at);
  EXPECT_EQ(refused.error().details(), (Details{{"damage_offset", at},
                                                {"reason", "torn_tail"},
                                                {"safe_end", at},
                                                {"variant", "unclean_log_tail"}}));
  EXPECT_TRUE(file_bytes() == damaged);
}

TEST_F(RecoveryTest, DamagedSegmentHeadersFailBothModes) {
  struct Case {
    const char* name;
    std::string image;
    FormatVariant variant;
  };
  std::string bad_checksum = base_.image;
  bad_checksum[kLogStart + 20] ^= 1;  // the first segment's stored payload checksum
  std::string kind_ten = base_.change_new;
  kind_ten[6] = 10;
  const std::vector<Case> cases = {
      {"bad header checksum in the middle", bad_checksum, FormatVariant::BadSegmentHeaderChecksum},
      {"non-zero garbage header at the end", base_.image + std::string(40, 'g'),
       FormatVariant::BadSegmentMagic},
      {"kind 10 at the end", base_.image + kind_ten, FormatVariant::UnsupportedVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.image);
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      auto db = Database::open_file(file_, true, mode);
      ASSERT_FALSE(db.ok());
      EXPECT_TRUE(db.error().is(c.variant)) << db.error().message();
    }
    EXPECT_TRUE(file_bytes() == c.image);
  }
}

TEST_F(RecoveryTest, ReadOnlyAutoTruncateOpenCannotCut) {
  const std::string damaged = base_.image + std::string("garbage");
  write_file(damaged);
  auto db = Database::open_file(file_, false, RecoveryMode::AutoTruncate);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().category(), ErrorCategory::Io);
  EXPECT_TRUE(file_bytes() == damaged);
}

TEST_F(RecoveryTest, CutDropsACheckpointPointerPastTheNewEnd) {
  // A checkpoint inside an unfinished group (as a crash could leave if the
  // superblock had been written before the group was whole) must not stay
  // named by the superblock once the group is cut.
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.ok());
  const uint32_t users = register_users(**db);
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 10)).ok());
  const std::string clean = image_of(**db);
  ASSERT_TRUE((*db)->checkpoint().ok());
  const std::string with_checkpoint = image_of(**db);
  auto slot = read_current_superblock(VecStore(with_checkpoint));
  ASSERT_TRUE(slot.ok());
  ASSERT_GE(slot->checkpoint_offset, clean.size());

  // Put an unclosed begin marker before the checkpoint segment.
  std::string damaged = clean + begin_marker(50) + with_checkpoint.substr(clean.size());
  VecStore store(damaged);
  const uint64_t shift = begin_marker(50).size();
  ASSERT_TRUE(write_anchor_and_superblock(
                  store, kLogStart,
                  CheckpointPointer{slot->checkpoint_offset + shift, slot->checkpoint_payload_length})
                  .ok());
  write_file(store.bytes());

  auto cut = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ((*cut)->recovery_info().truncate_reason,
            std::optional<std::string>("uncommitted_transaction"));
  auto after = read_current_superblock((*cut)->store());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->checkpoint_offset, 0u);
  EXPECT_EQ(after->checkpoint_payload_length, 0u);
  EXPECT_EQ(after->anchor_offset, clean.size());
  cut->reset();
  auto strict = Database::open_file(file_, true, RecoveryMode::Strict);
  ASSERT_TRUE(strict.ok()) << strict.error().message();
  EXPECT_TRUE((*strict)->get(users, ScalarValue::int64(1))->has_value());
}

// The image a power cut leaves when `op`'s superblock slot reached the disk
// but the growth of the file did not: the log of `base`, with a superblock
// naming an anchor (and perhaps a checkpoint) past its end.
std::string superblock_without_growth(const std::string& base,
                                      const std::function<Status(Database&)>& op) {
  PowerCutStore disk(base);
  auto owned = std::make_unique<FaultInjectingStore>(disk);
  FaultInjectingStore* store = owned.get();
  auto db = Database::open_store(std::move(owned), RecoveryMode::AutoTruncate);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return {};
  // The power fails at the operation's sync, so nothing of it is undone.
  store->fail_nth(FaultOp::Sync, 1, EngineError::io(IoKind::Other, "power cut"), 0, true);
  store->fail_nth(FaultOp::SetLength, 1, EngineError::io(IoKind::Other, "power cut"), 0, true);
  EXPECT_FALSE(op(**db).ok());
  return disk.image_with_growth_lost();
}

TEST_F(RecoveryTest, WritableOpenThatDropsTheSuperblockPointersLeavesAStrictlyCleanFile) {
  const std::vector<SegmentInfo> segments = segments_of(base_.image);
  const SegmentInfo record = segments.end()[-3];
  ASSERT_EQ(record.kind, SegmentKind::Record);
  const auto pointing_anchor_at = [&](uint64_t offset) {
    VecStore store(base_.image);
    SuperblockSlot slot = *read_current_superblock(store);
    slot.anchor_offset = offset;
    write_newer_slot(store, slot);
    return store.bytes();
  };
  std::string damaged_checkpoint;
  {
    auto db = open_image(base_.image);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->checkpoint().ok());
    damaged_checkpoint = image_of(**db);
    const uint64_t offset = read_current_superblock(VecStore(damaged_checkpoint))->checkpoint_offset;
    ASSERT_GE(offset, base_.image.size());
    damaged_checkpoint[offset + kSegmentHeaderSize + 3] ^= 1;
  }
  const struct {
    const char* name;
    std::string image;
  } cases[] = {
      {"superblock of an insert whose growth was lost",
       superblock_without_growth(base_.image,
                                 [](Database& db) { return db.insert(1, user(99, "z@x", 5)); })},
      {"superblock of a checkpoint whose growth was lost",
       superblock_without_growth(base_.image, [](Database& db) { return db.checkpoint(); })},
      {"anchor offset names a record", pointing_anchor_at(record.offset)},
      {"anchor offset inside a segment", pointing_anchor_at(record.offset + 1)},
      {"checkpoint payload damaged", damaged_checkpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.image);
    // The file's log is whole, only what the superblock names is unusable.
    ASSERT_EQ(scan_log_tail(VecStore(c.image), kLogStart, 6)->reason, std::nullopt);
    ASSERT_FALSE(Database::open_file(file_, false, RecoveryMode::Strict).ok());

    // A read-only open may pass over the damage but never writes.
    {
      auto reader = Database::open_file(file_, false, RecoveryMode::AutoTruncate);
      ASSERT_TRUE(reader.ok()) << reader.error().message();
      EXPECT_EQ(dump(**reader), base_.state);
    }
    EXPECT_TRUE(file_bytes() == c.image) << "a read-only open changed the file";

    {
      auto writer = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
      ASSERT_TRUE(writer.ok()) << writer.error().message();
      EXPECT_EQ((*writer)->recovery_info().truncated_bytes, 0u);
      EXPECT_EQ((*writer)->recovery_info().truncate_reason, std::nullopt);
      EXPECT_EQ(dump(**writer), base_.state);
    }
    for (bool writable : {false, true}) {
      auto strict = Database::open_file(file_, writable, RecoveryMode::Strict);
      ASSERT_TRUE(strict.ok()) << (writable ? "writable: " : "read-only: ")
                               << strict.error().message();
      EXPECT_EQ(dump(**strict), base_.state);
    }

    // The log is kept and followed by a fresh anchor that the superblock
    // names, without the checkpoint it could not use.
    const std::string after = file_bytes();
    ASSERT_EQ(after.size(), c.image.size() + kSegmentHeaderSize + kAnchorPayloadSize);
    EXPECT_TRUE(after.compare(kLogStart, c.image.size() - kLogStart, c.image, kLogStart,
                              c.image.size() - kLogStart) == 0)
        << "the log changed";
    auto slot = read_current_superblock(VecStore(after));
    ASSERT_TRUE(slot.ok());
    EXPECT_EQ(slot->anchor_offset, c.image.size());
    EXPECT_EQ(slot->checkpoint_offset, 0u);
  }
}

TEST(TailScanTest, MinorFiveTornTailHasItsOwnReason) {
  // Minors 3 to 5 do not look at transaction markers: a begin without a
  // commit is whole data, only the torn segment is cut.
  VecStore store;
  ASSERT_TRUE(initialize_empty_image(store).ok());
  const std::string record = segment(SegmentKind::Record, std::string(100, 'r'));
  const std::string whole = begin_marker(1) + record;
  ASSERT_TRUE(append_encoded(store, whole).ok());
  const uint64_t safe = *store.length();
  ASSERT_TRUE(store.write_at(safe, record.substr(0, 40)).ok());

  auto scan = scan_log_tail(store, kLogStart, 5);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->safe_end, safe);
  EXPECT_EQ(scan->reason, std::optional<std::string>("torn_tail_pre_v6"));

  auto framed = scan_log_tail(store, kLogStart, 6);
  ASSERT_TRUE(framed.ok());
  EXPECT_EQ(framed->safe_end, safe - whole.size());
  EXPECT_EQ(framed->reason, std::optional<std::string>("uncommitted_transaction"));
}

TEST(TailScanTest, CheckpointWithBadPayloadChecksumIsNotATornTail) {
  VecStore store;
  ASSERT_TRUE(initialize_empty_image(store).ok());
  ASSERT_TRUE(append_encoded(store, flip_last_byte(segment(SegmentKind::Checkpoint, "cp"))).ok());
  auto scan = scan_log_tail(store, kLogStart, 6);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->safe_end, *store.length());
  EXPECT_EQ(scan->reason, std::nullopt);
}

TEST(TailScanTest, UndecodableMarkerFailsTheScan) {
  VecStore store;
  ASSERT_TRUE(initialize_empty_image(store).ok());
  ASSERT_TRUE(append_encoded(store, segment(SegmentKind::TxnBegin, std::string(23, '\0'))).ok());
  auto scan = scan_log_tail(store, kLogStart, 6);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message(),
            "format error: invalid transaction marker payload: expected 24 bytes, got 23");
}

}  // namespace
}  // namespace quill
