// Opening a database: the open sequence and its errors, checkpoint loading
// and its fall-backs, log replay (framed and unframed logs), transaction-id
// restart, and rows recorded under older schema versions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/db/db_test_support.h"
#include "core/db/replay.h"
#include "core/store/file_ops.h"
#include "core/store/file_store.h"
#include "core/record/payload.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

// A small database in memory: "users" with rows 1 to 3.
std::unique_ptr<Database> small_db() {
  // An in-memory database with no file behind it; tests that need bytes take them with image_of.
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.ok());
  // The returned id is used for the inserts here, while later tests pass 1 directly as the users
  // collection id.
  const uint32_t users = register_users(**db);
  // Each row i gets the email "u<i>@x" and a score of i * 10, so row 2 is ("u2@x", 20).
  for (int64_t i = 1; i <= 3; ++i)
    EXPECT_TRUE((*db)->insert(users, user(i, "u" + std::to_string(i) + "@x", i * 10)).ok());
  // Moves the database out of the result; the EXPECTs above record failures but do not stop the
  // helper.
  return std::move(db).value();
}

// The transaction id of the last begin marker in `image`.
uint64_t last_begin_id(const std::string& image) {
  // Stays 0 when the image holds no begin marker.
  uint64_t id = 0;
  // Every begin marker overwrites id, so the one furthest into the image wins, even if an earlier
  // group had a larger id.
  for (const SegmentInfo& s : segments_of(image))
    if (s.kind == SegmentKind::TxnBegin) id = *decode_txn_marker(payload_of(image, s));
  return id;
}

// TempDirTest supplies path() and dir(), which place files in a per-test directory.
class OpenFileTest : public TempDirTest {};

TEST_F(OpenFileTest, MissingFileBecomesAnEmptyImageThatReopensClean) {
  const std::string file = path("new.db");
  {
    // The second argument permits creating the file; a missing file becomes an empty image of
    // exactly kEmptyImageSize bytes at format minor 6.
    auto db = Database::open_file(file, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ((*db)->format_minor(), 6);
    EXPECT_EQ(*(*db)->store().length(), kEmptyImageSize);
    EXPECT_TRUE((*db)->collection_names()->empty());
  }
  // A Strict reopen cuts nothing: creation left no partial tail for recovery to truncate.
  auto again = Database::open_file(file, true, RecoveryMode::Strict);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->recovery_info().truncated_bytes, 0u);
  EXPECT_EQ(*(*again)->store().length(), kEmptyImageSize);
}

TEST_F(OpenFileTest, BrokenHeadersAndSuperblocksFailBothModes) {
  std::string empty_image;
  {
    VecStore store;
    ASSERT_TRUE(initialize_empty_image(store).ok());
    empty_image = store.bytes();
  }
  std::string bad_magic = empty_image;
  bad_magic[0] = 'X';
  std::string both_slots_bad = empty_image;
  // Flips one bit inside each superblock slot, so neither slot can be chosen as current.
  both_slots_bad[kSlotAOffset + 48] ^= 1;
  both_slots_bad[kSlotBOffset + 48] ^= 1;
  // A minor-2 header followed by even one byte is refused, while a minor-2 header alone is laid
  // out anew (see the minor-two test below).
  std::string minor2_long = encode_header(2) + "x";
  struct Case {
    const char* name;
    std::string image;
    FormatVariant variant;
  };
  const std::vector<Case> cases = {
      {"short header", "TDB0", FormatVariant::TruncatedHeader},
      {"bad magic", bad_magic, FormatVariant::BadMagic},
      {"minor 2 longer than a header", minor2_long, FormatVariant::UnsupportedVersion},
      {"short superblock", empty_image.substr(0, 5000), FormatVariant::TruncatedSuperblock},
      {"no slot decodes", both_slots_bad, FormatVariant::BadSuperblockChecksum},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string file = path("broken.db");
    ASSERT_TRUE(write_whole_file(file, cases[i].image).ok());
    // Neither recovery mode rescues a broken header or superblock; these errors come before any
    // tail recovery.
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      auto db = Database::open_file(file, true, mode);
      ASSERT_FALSE(db.ok());
      EXPECT_TRUE(db.error().is(cases[i].variant)) << db.error().message();
    }
    // The failed opens must leave the file byte for byte as written, in both modes.
    EXPECT_TRUE(*read_whole_file(file) == cases[i].image) << "a failed open changed the file";
  }
}

TEST_F(OpenFileTest, NewFileIsCreatedWholeAndLeavesNoTemporaryFile) {
  const std::string file = path("new.db");
  // What an earlier creation killed part-way leaves beside the file: only
  // the one of a process that no longer runs is removed.
  const std::string abandoned = path("new.db.create.999999999.1.tmp");
  // Named with this test's own process id, so the open must treat it as in progress and leave it.
  const std::string in_progress = path("new.db.create." + std::to_string(::getpid()) + ".2.tmp");
  ASSERT_TRUE(write_whole_file(abandoned, "x").ok());
  ASSERT_TRUE(write_whole_file(in_progress, "x").ok());
  // Strict is enough here: creating a missing file does not depend on the recovery mode.
  auto db = Database::open_file(file, true, RecoveryMode::Strict);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(*(*db)->store().length(), kEmptyImageSize);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    names.insert(entry.path().string());
  // The directory ends up holding exactly the database, its lock file and the live process's
  // temporary file; the abandoned one and the creation's own temporary file are gone.
  EXPECT_EQ(names, (std::set<std::string>{file, FileStore::lock_file_path(file), in_progress}));
  // Every byte but the anchor's place is the layout of an empty image.
  VecStore expected;
  // Comparing against a freshly initialized image checks that creation wrote the whole layout, not
  // only the length.
  ASSERT_TRUE(initialize_empty_image(expected).ok());
  EXPECT_TRUE(*read_whole_file(file) == expected.bytes());
}

// Images an older build's in-place creation left when it was killed: the
// header alone, or the header and zero bytes up to the log's start.
TEST_F(OpenFileTest, ImageHoldingOnlyAHeaderIsLaidOutAnewByAWritableOpenOnly) {
  const std::string header = encode_header(6);
  struct Case {
    const char* name;
    std::string image;
    FormatVariant read_only_refusal;
  };
  // The read-only refusal depends on how far the leftover reaches: a header alone or a short run
  // of zeros is a truncated superblock, zeros up to kLogStart give a checksum failure.
  const std::vector<Case> cases = {
      {"header", header, FormatVariant::TruncatedSuperblock},
      {"header and zeros", header + std::string(kLogStart - kFileHeaderSize, '\0'),
       FormatVariant::BadSuperblockChecksum},
      {"minor 3 header and some zeros", encode_header(3) + std::string(100, '\0'),
       FormatVariant::TruncatedSuperblock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("left.db");
    ASSERT_TRUE(write_whole_file(file, c.image).ok());
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      // The second argument is false: a read-only open may not write the layout, so each case must
      // fail with its own variant.
      auto reader = Database::open_file(file, false, mode);
      ASSERT_FALSE(reader.ok());
      EXPECT_TRUE(reader.error().is(c.read_only_refusal)) << reader.error().message();
    }
    // Only after the read-only opens are shown to leave the file unchanged does a writable open
    // get to lay it out.
    EXPECT_TRUE(*read_whole_file(file) == c.image) << "a read-only open changed the file";
    {
      auto db = Database::open_file(file, true, RecoveryMode::Strict);
      ASSERT_TRUE(db.ok()) << db.error().message();
      // All three cases come out at minor 6, including the one whose header said minor 3.
      EXPECT_EQ((*db)->format_minor(), 6);
      EXPECT_EQ(*(*db)->store().length(), kEmptyImageSize);
      const uint32_t users = register_users(**db);
      ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 1)).ok());
    }
    // A read-only open of the laid-out file now succeeds and sees the single row inserted above.
    auto reader = Database::open_file(file, false, RecoveryMode::Strict);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    EXPECT_EQ(dump(**reader).rows.size(), 1u);
  }
}

TEST_F(OpenFileTest, HeaderFollowedByAnyDataIsNotLaidOutAnew) {
  const std::string file = path("data.db");
  std::string image = encode_header(6) + std::string(kLogStart - kFileHeaderSize, '\0');
  // One non-zero byte is enough for the area not to count as a blank leftover.
  image[kSlotAOffset + 9] = 1;  // a slot was being written: not blank
  ASSERT_TRUE(write_whole_file(file, image).ok());
  // Even the lenient, writable open refuses rather than laying the image out over data it cannot
  // read.
  auto db = Database::open_file(file, true, RecoveryMode::AutoTruncate);
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().is(FormatVariant::BadSuperblockChecksum)) << db.error().message();
  EXPECT_TRUE(*read_whole_file(file) == image);
}

TEST_F(OpenFileTest, HeaderOnlyMinorTwoImageIsLaidOutAsMinorThreeAndRaisedByTheFirstWrite) {
  const std::string file = path("old.db");
  ASSERT_TRUE(write_whole_file(file, encode_header(2)).ok());
  auto db = Database::open_file(file, true, RecoveryMode::Strict);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // A header-only minor-2 image is laid out as minor 3, not 6; only a write raises it.
  EXPECT_EQ((*db)->format_minor(), 3);
  EXPECT_EQ(*(*db)->store().length(), kEmptyImageSize);
  const uint32_t users = register_users(**db);
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 1)).ok());
  // The first insert raises the format to minor 6.
  EXPECT_EQ((*db)->format_minor(), 6);
  // Destroys the first handle before the same file is opened again.
  db->reset();
  auto reopened = Database::open_file(file, true, RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ((*reopened)->format_minor(), 6);
  // The row written right after the raise survives the reopen, and the image stays at minor 6.
  EXPECT_TRUE((*reopened)->get(users, ScalarValue::int64(1))->has_value());
}

TEST(OpenSequenceTest, AnchorThatIsNotAnAnchorFailsOnlyStrictOpens) {
  auto db = small_db();
  std::string image = image_of(*db);
  VecStore store(image);
  auto slot = read_current_superblock(store);
  ASSERT_TRUE(slot.ok());
  SuperblockSlot wrong = *slot;
  // Segment 0 is taken to be the catalog entry written by register_users, so index 1 is the begin
  // marker of the first insert group.
  wrong.anchor_offset = segments_of(image)[1].offset;  // the first begin marker
  // The rewritten slot must become the current one, or the open would still use the correct
  // anchor.
  write_newer_slot(store, wrong);

  auto strict = open_image(store.bytes(), RecoveryMode::Strict);
  ASSERT_FALSE(strict.ok());
  // Strict reads the marker's bytes as an anchor and reports the version it finds there.
  EXPECT_EQ(strict.error().message(), "format error: unsupported format version 0.0");
  auto lenient = open_image(store.bytes(), RecoveryMode::AutoTruncate);
  // AutoTruncate tolerates the bad anchor and still recovers every row.
  ASSERT_TRUE(lenient.ok()) << lenient.error().message();
  EXPECT_EQ(dump(**lenient), dump(*db));
}

// ---- Checkpoints ----------------------------------------------------------------

// An image whose log holds a committed group that can no longer be
// replayed (its record names collection 77, which never existed), followed
// by a checkpoint of the good state. Only a replay that starts at the
// checkpoint opens it.
struct CheckpointImage {
  // The whole image: the small database's log, the bad group, the checkpoint segment, then a new
  // anchor and superblock.
  std::string image;
  // Where the checkpoint segment begins, so tests can corrupt bytes inside it.
  uint64_t checkpoint_offset = 0;
  // The rows of the good state, which an open that starts from the checkpoint must reproduce.
  StateDump state;
};

// With a shift of 0 replay starts exactly at the end of the checkpoint segment; a negative shift
// points replay_from back inside the checkpoint.
CheckpointImage image_with_checkpoint_after_bad_group(int64_t replay_from_shift = 0) {
  auto db = small_db();
  CheckpointImage out;
  out.state = dump(*db);
  VecStore store(image_of(*db));
  std::string bad_record;
  const FieldType i64 = FieldType::primitive(TypeTag::Int64);
  EXPECT_TRUE(append_record(bad_record, 2, 77, 1, RecordOp::Insert, ScalarValue::int64(5), i64, {})
                  .ok());
  // Begin and commit both carry id 40, so the group is whole and committed: tail recovery keeps it
  // and only replay can fail on it.
  EXPECT_TRUE(append_encoded(store, begin_marker(40) + segment(SegmentKind::Record, bad_record) +
                                        commit_marker(40))
                  .ok());
  auto view = db->view();
  // The checkpoint holds the good state; the bad group is not part of it.
  auto content = build_checkpoint_content(view->state());
  EXPECT_TRUE(content.ok());
  const uint64_t offset = *store.length();
  // The payload length is measured with replay_from 0 but written with another value, so the
  // encoded size must not depend on that offset.
  const uint64_t length = encode_checkpoint(0, *content).size();
  // Worked example: with the checkpoint appended at offset 5000, replay_from = 5000 +
  // kSegmentHeaderSize + length, the first byte after the checkpoint segment.
  const uint64_t replay_from = offset + kSegmentHeaderSize + length + replay_from_shift;
  EXPECT_TRUE(
      append_encoded(store, segment(SegmentKind::Checkpoint, encode_checkpoint(replay_from, *content)))
          .ok());
  // The new superblock keeps the log start and points at the checkpoint, so a loader can skip
  // everything before it.
  EXPECT_TRUE(write_anchor_and_superblock(store, kLogStart,
                                          CheckpointPointer{offset, static_cast<uint32_t>(length)})
                  .ok());
  out.image = store.bytes();
  out.checkpoint_offset = offset;
  return out;
}

TEST(CheckpointLoadTest, ReplayStartsAtTheCheckpoint) {
  const CheckpointImage cp = image_with_checkpoint_after_bad_group();
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    // Both modes load the checkpoint and so never replay the group naming collection 77.
    auto db = open_image(cp.image, mode);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(dump(**db), cp.state);
    // Writes after the checkpoint are replayed on top of it.
    ASSERT_TRUE((*db)->insert(1, user(4, "u4@x", 40)).ok());
    // The reopen loads the same checkpoint and then replays only the group written after it.
    auto reopened = open_image(image_of(**db), mode);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ(dump(**reopened), dump(**db));
  }
}

TEST(CheckpointLoadTest, DamagedCheckpointFailsStrictAndFallsBackToAFullReplay) {
  CheckpointImage cp = image_with_checkpoint_after_bad_group();
  // Flipping a byte inside the payload fails the checksum; the pointer itself stays intact.
  cp.image[cp.checkpoint_offset + kSegmentHeaderSize + 3] ^= 1;  // inside the payload
  auto strict = open_image(cp.image, RecoveryMode::Strict);
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().is(FormatVariant::BadSegmentPayloadChecksum))
      << strict.error().message();
  // The full replay reaches the group that cannot be replayed.
  auto lenient = open_image(cp.image, RecoveryMode::AutoTruncate);
  ASSERT_FALSE(lenient.ok());
  EXPECT_EQ(lenient.error().message(), "schema error: unknown collection id 77");

  // Without that group, the fall-back succeeds with the same rows.
  auto db = small_db();
  // A real checkpoint followed by one more group, so the full replay must cover both the rows
  // before it and row 4 after it.
  ASSERT_TRUE(db->checkpoint().ok());
  ASSERT_TRUE(db->insert(1, user(4, "u4@x", 40)).ok());
  std::string image = image_of(*db);
  auto slot = read_current_superblock(VecStore(image));
  ASSERT_TRUE(slot.ok());
  // Confirms the checkpoint call actually set the pointer that the next line corrupts.
  ASSERT_NE(slot->checkpoint_offset, 0u);
  image[slot->checkpoint_offset + kSegmentHeaderSize + 3] ^= 1;
  EXPECT_FALSE(open_image(image, RecoveryMode::Strict).ok());
  auto replayed = open_image(image, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(replayed.ok()) << replayed.error().message();
  // The full-replay fallback yields the same rows as the live database, row 4 included.
  EXPECT_EQ(dump(**replayed), dump(*db));
}

TEST(CheckpointLoadTest, ReplayFromBeforeTheCheckpointEndFailsBothModes) {
  // replay_from lies one byte before the checkpoint segment's end, inside its own payload.
  const CheckpointImage cp = image_with_checkpoint_after_bad_group(-1);
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto db = open_image(cp.image, mode);
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(db.error().is(FormatVariant::InvalidCheckpointPayload)) << db.error().message();
  }
}

TEST(CheckpointLoadTest, PointerAtAnAnchorOrPastTheEndMeansAFullReplay) {
  auto db = small_db();
  const std::string image = image_of(*db);
  const SegmentInfo anchor = segments_of(image).back();
  ASSERT_EQ(anchor.kind, SegmentKind::Anchor);
  // One offset names the anchor segment, the other lies 100 bytes past the image; neither holds a
  // checkpoint, so even Strict falls back to a full replay.
  for (uint64_t offset : {anchor.offset, uint64_t{image.size()} + 100}) {
    VecStore store(image);
    auto slot = read_current_superblock(store);
    ASSERT_TRUE(slot.ok());
    SuperblockSlot pointed = *slot;
    pointed.checkpoint_offset = offset;
    pointed.checkpoint_payload_length = 18;
    write_newer_slot(store, pointed);
    auto opened = open_image(store.bytes(), RecoveryMode::Strict);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(dump(**opened), dump(*db));
  }
}

TEST(CheckpointLoadTest, ReplayFromPastTheEndFailsBothModes) {
  // A written checkpoint continues the log at its own segment end. One that
  // names an offset past the end of the store would have the next append
  // land before that offset, where no later open would replay it.
  auto db = small_db();
  VecStore store(image_of(*db));
  auto view = db->view();
  auto content = build_checkpoint_content(view->state());
  ASSERT_TRUE(content.ok());
  const uint64_t offset = *store.length();
  const uint64_t length = encode_checkpoint(0, *content).size();
  const uint64_t segment_end = offset + kSegmentHeaderSize + length;
  // The anchor written next is one segment header plus an 18-byte payload, so image_end is where
  // the store will end.
  const uint64_t image_end = segment_end + kSegmentHeaderSize + 18;  // the anchor follows
  for (const uint64_t replay_from : {image_end, image_end + 1}) {
    VecStore copy(store.bytes());
    ASSERT_TRUE(append_encoded(copy, segment(SegmentKind::Checkpoint,
                                             encode_checkpoint(replay_from, *content)))
                    .ok());
    ASSERT_TRUE(write_anchor_and_superblock(copy, kLogStart,
                                            CheckpointPointer{offset, static_cast<uint32_t>(length)})
                    .ok());
    // Checks that image_end matches the store's real length, so the two replay_from values really
    // are the end and one past it.
    ASSERT_EQ(*copy.length(), image_end);
    for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
      auto opened = open_image(copy.bytes(), mode);
      // A replay_from equal to the end of the log is accepted: nothing follows the checkpoint, and
      // the rows come from the checkpoint alone.
      if (replay_from == image_end) {
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(dump(**opened), dump(*db));
        continue;
      }
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(),
                "format error: invalid checkpoint payload: replay_from_offset " +
                    std::to_string(replay_from) + " is past the end of the log " +
                    std::to_string(image_end));
    }
  }
}

// ---- Replay ------------------------------------------------------------------------

// The data segments of a framed image, laid out again as an unframed
// minor-5 log; with `records_first`, every index delta and record comes
// before the catalog entries.
std::string unframed_minor5(const std::string& framed_image, bool records_first) {
  std::string catalog, rows;
  for (const SegmentInfo& s : segments_of(framed_image)) {
    // Markers, the anchor and any checkpoint are dropped; only data segments are carried over.
    if (!is_data_kind(s.kind)) continue;
    const std::string bytes = framed_image.substr(s.offset, s.end() - s.offset);
    (s.kind == SegmentKind::Catalog ? catalog : rows) += bytes;
  }
  VecStore store;
  EXPECT_TRUE(initialize_empty_image(store).ok());
  // Overwrites the fresh header so the image claims minor 5, where data segments need no
  // transaction markers.
  EXPECT_TRUE(store.write_at(0, encode_header(5)).ok());
  EXPECT_TRUE(append_encoded(store, records_first ? rows + catalog : catalog + rows).ok());
  // No checkpoint pointer: opening this image always replays the whole log.
  EXPECT_TRUE(write_anchor_and_superblock(store, kLogStart, std::nullopt).ok());
  return store.bytes();
}

TEST(ReplayTest, UnframedLogReplaysEveryDataSegmentCatalogFirst) {
  auto db = small_db();
  // Removing row 2 and re-inserting row 3 with a new email puts removals and replacements in the
  // log, not just inserts.
  ASSERT_TRUE(db->remove(1, ScalarValue::int64(2)).ok());
  ASSERT_TRUE(db->insert(1, user(3, "moved@x", 99)).ok());
  for (bool records_first : {false, true}) {
    SCOPED_TRACE(records_first ? "records before the catalog" : "catalog first");
    auto opened = open_image(unframed_minor5(image_of(*db), records_first), RecoveryMode::Strict);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ((*opened)->format_minor(), 5);
    EXPECT_EQ(dump(**opened), dump(*db));
    // The indexes built during replay must match the rows, whichever order the segments were laid
    // out in.
    EXPECT_TRUE(indexes_agree_with_rows(**opened));
  }
}

TEST(ReplayTest, MinorFiveImageIsRaisedByItsFirstWriteAndThenRefusesUnframedData) {
  auto db = small_db();
  auto opened = open_image(unframed_minor5(image_of(*db), false), RecoveryMode::Strict);
  ASSERT_TRUE(opened.ok());
  // The write raises the image to minor 6, and the header bytes in the image show it too.
  ASSERT_TRUE((*opened)->insert(1, user(4, "u4@x", 40)).ok());
  EXPECT_EQ((*opened)->format_minor(), 6);
  const std::string raised = image_of(**opened);
  EXPECT_EQ(decode_header(raised.substr(0, kFileHeaderSize))->minor, 6);

  // The unframed segments before the first marker still count.
  auto reopened = open_image(raised, RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(**opened));

  // An unframed data segment after a marker passes the tail scan (it is
  // whole) but fails replay in both modes.
  VecStore store(raised);
  // The last three segments are a record, its commit marker and the anchor; the assert confirms
  // the record.
  const SegmentInfo last_record = segments_of(raised).end()[-3];
  ASSERT_EQ(last_record.kind, SegmentKind::Record);
  // The copied record goes in with no markers around it, which minor 6 does not accept after
  // markers have appeared.
  ASSERT_TRUE(append_encoded(store, segment(SegmentKind::Record, payload_of(raised, last_record)))
                  .ok());
  ASSERT_TRUE(write_anchor_and_superblock(store, kLogStart, std::nullopt).ok());
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto refused = open_image(store.bytes(), mode);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "format error: invalid transaction marker payload: unframed data segment in format "
              "minor 6");
  }
}

// A minor-5 log that holds transaction markers reads as if they were not
// there; raising it to minor 6 would let them decide what counts (or make
// the log unreadable), so writes and checkpoints are refused and the image
// stays as it was, readable with every row.
TEST(ReplayTest, MarkersInAMinorFiveLogRefuseTheRaise) {
  auto db = small_db();
  const std::string base = unframed_minor5(image_of(*db), false);
  // Copies the payload of the second-to-last segment of the minor-5 log as a bare record segment.
  const std::string record = segment(SegmentKind::Record, payload_of(base, segments_of(base).end()[-2]));
  const struct {
    const char* name;
    std::string extra;
  } cases[] = {
      {"begin marker left open", segment(SegmentKind::TxnBegin, encode_txn_marker(7))},
      {"record between begin and abort", segment(SegmentKind::TxnBegin, encode_txn_marker(7)) +
                                             record + segment(SegmentKind::Abort, encode_txn_marker(7))},
      {"undecodable commit marker", segment(SegmentKind::TxnCommit, "short")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VecStore store(base);
    ASSERT_TRUE(append_encoded(store, c.extra).ok());
    ASSERT_TRUE(write_anchor_and_superblock(store, kLogStart, std::nullopt).ok());
    const std::string image = store.bytes();
    auto opened = open_image(image, RecoveryMode::Strict);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Under minor 5 every marker is skipped, so each case opens with the same rows as the source
    // database.
    ASSERT_EQ(dump(**opened), dump(*db));

    const std::string refused =
        "format error: invalid transaction marker payload: transaction marker in a log of format "
        "minor 5";
    const Status insert = (*opened)->insert(1, user(4, "u4@x", 40));
    ASSERT_FALSE(insert.ok());
    EXPECT_EQ(insert.error().message(), refused);
    const Status checkpoint = (*opened)->checkpoint();
    ASSERT_FALSE(checkpoint.ok());
    EXPECT_EQ(checkpoint.error().message(), refused);
    // The refused write and checkpoint leave the minor at 5, the rows unchanged and the image
    // identical byte for byte.
    EXPECT_EQ((*opened)->format_minor(), 5);
    EXPECT_EQ(dump(**opened), dump(*db));
    EXPECT_EQ(image_of(**opened), image);
  }
}

TEST(ReplayTest, MalformedFramingFailsReplay) {
  // Open-time recovery cuts these tails before replay sees them; replay
  // still refuses them on its own.
  const std::string rec = segment(SegmentKind::Record, "never applied");
  const std::string abort7 = segment(SegmentKind::Abort, encode_txn_marker(7));
  struct Case {
    const char* name;
    std::string log;
    // An empty message means the case is expected to replay successfully.
    const char* message;  // empty: replay succeeds
  };
  const std::vector<Case> cases = {
      {"nested begin", begin_marker(1) + begin_marker(2), "nested TxnBegin in replay"},
      {"commit outside", commit_marker(1), "TxnCommit outside transaction in replay"},
      {"commit id differs", begin_marker(1) + rec + commit_marker(2),
       "TxnCommit txn_id mismatch in replay"},
      {"unclosed", begin_marker(1) + rec,
       "unclosed transaction at end of log (recovery should truncate)"},
      {"aborted group and a lone abort", begin_marker(7) + rec + abort7 + abort7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VecStore store;
    // Each case gets a fresh empty image, so only its own log is replayed.
    ASSERT_TRUE(initialize_empty_image(store).ok());
    ASSERT_TRUE(append_encoded(store, c.log).ok());
    EngineState state;
    // Replays from kLogStart as minor 6 directly, with no open-time recovery to cut the tail
    // first.
    Status replayed = replay_log(store, kLogStart, 6, state);
    if (*c.message == '\0') {
      EXPECT_TRUE(replayed.ok()) << replayed.error().message();
      // The record in the aborted group is never applied, and a lone abort outside any group is
      // accepted.
      EXPECT_EQ(state.rows.size(), 0u);
    } else {
      ASSERT_FALSE(replayed.ok());
      EXPECT_EQ(replayed.error().message(),
                std::string("format error: invalid transaction marker payload: ") + c.message);
    }
  }
}

TEST(ReplayTest, TransactionIdsRestartAtOneWithEveryOpen) {
  auto db = small_db();  // groups 1 to 4
  EXPECT_EQ(last_begin_id(image_of(*db)), 4u);
  // Only operations that write a group take an id: removing a missing row takes none.
  ASSERT_TRUE(db->remove(1, ScalarValue::int64(42)).ok());  // no row: takes no id
  ASSERT_TRUE(db->begin().ok());
  // A rollback still uses up its id, so the next insert gets 6, not 5.
  db->rollback();  // takes id 5 and does not give it back
  ASSERT_TRUE(db->insert(1, user(4, "u4@x", 40)).ok());
  EXPECT_EQ(last_begin_id(image_of(*db)), 6u);

  auto reopened = open_image(image_of(*db));
  ASSERT_TRUE(reopened.ok());
  ASSERT_TRUE((*reopened)->insert(1, user(5, "u5@x", 50)).ok());
  // The new handle's counter starts again at 1, even though the log already holds ids up to 6.
  EXPECT_EQ(last_begin_id(image_of(**reopened)), 1u);
  auto again = open_image(image_of(**reopened));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Replay accepts ids that repeat or go down across groups: they are compared only within each
  // group.
  EXPECT_EQ(dump(**again), dump(**reopened));
}

TEST(ReplayTest, RowsReplayUnderTheSchemaVersionTheyWereWrittenWith) {
  // A forced version adds a required field without touching the rows
  // already in the log; they must still replay.
  auto db = small_db();
  auto defs = fields(
      R"([{"path":["id"],"type":"int64"},{"path":["email"],"type":"string"},)"
      R"({"path":["score"],"type":"int64"},{"path":["note"],"type":{"optional":"string"}},)"
      R"({"path":["level"],"type":"int64"}])");
  // The final true forces the version in even though existing rows lack the new required "level"
  // field.
  auto version = db->register_schema_version(1, defs, indexes(kUserIndexes, defs), true);
  ASSERT_TRUE(version.ok()) << version.error().message();
  Row with_level = user(4, "u4@x", 40);
  with_level.set("level", RowValue(int64_t{2}));
  ASSERT_TRUE(db->insert(1, with_level).ok());
  // After the new version, rows without "level" are refused.
  EXPECT_FALSE(db->insert(1, user(5, "u5@x", 50)).ok()) << "the new field is required";

  auto reopened = open_image(image_of(*db), RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(*db));
  Row old_row = user(1, "u1@x", 10);
  old_row.set("note", RowValue());  // an absent optional field is stored as null
  // Row 1 comes back under the old schema: no "level", and "note" stored as null.
  EXPECT_EQ(**(*reopened)->get(1, ScalarValue::int64(1)), old_row);
}

}  // namespace
}  // namespace quill
