/*
 * Exercises the database's maintenance operations against files in a per-test temporary directory:
 * checkpoints in one segment or split into parts, compaction in place and to another path,
 * snapshot bytes, snapshot export and restore. A shared filler builds two collections with
 * deleted, replaced and rolled-back writes and a forced schema upgrade. Many tests then compare a
 * handle's rows, index entries and current schema against a reopened, copied or rebuilt database.
 * Damaged images are made by reframing segment payloads so the checksums still match, and each is
 * opened under the strict and auto-truncate recovery modes. Directory listings confirm that no
 * temporary or backup files are left behind.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/checkpoint.h"
#include "core/db/engine_test_support.h"
#include "core/db/image_builder.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_support;

// Users schema: id and name are required and email is optional. fill_with_history sets email only
// on even ids, so the unique by_email index has to cope with rows that lack the field.
const char* const kUsersJson =
    R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},
        {"path":["email"],"type":{"optional":"string"}}])";
// by_name is a plain index because several users share a name (user0, user1, user2). by_email is
// unique.
const char* const kUsersIndexes =
    R"([{"name":"by_name","path":["name"],"kind":"index"},
        {"name":"by_email","path":["email"],"kind":"unique"}])";
// Orders use a nested path, address.city, which fill_with_history indexes as by_city.
const char* const kOrdersJson =
    R"([{"path":["no"],"type":"string"},{"path":["address","city"],"type":"string"},
        {"path":["total"],"type":"uint64"}])";

// Builds a user row without email; callers set email or nick afterwards when they need them.
Row user(int64_t id, std::string name) {
  return row({{"id", RowValue(id)}, {"name", RowValue(std::move(name))}});
}

// The city is wrapped in its own row so that it sits at the two-step path address.city.
Row order(std::string no, std::string city, uint64_t total) {
  Row address = row({{"city", RowValue(std::move(city))}});
  return row({{"no", RowValue(std::move(no))}, {"address", RowValue(std::move(address))},
              {"total", RowValue(total)}});
}

void must(const Status& status) { ASSERT_TRUE(status.ok()) << status.error().message(); }

// Two collections with a history: versions, replaced and deleted rows.
void fill_with_history(Database& db) {
  // The users collection is id 1 and orders is id 2; every later insert and remove refers to them
  // by these numbers.
  Schema users = schema(kUsersJson, kUsersIndexes);
  ASSERT_TRUE(db.register_collection("users", users.fields, "id", users.indexes).ok());
  Schema orders = schema(kOrdersJson, R"([{"name":"by_city","path":["address","city"],"kind":"index"}])");
  ASSERT_TRUE(db.register_collection("orders", orders.fields, "no", orders.indexes).ok());
  for (int64_t i = 1; i <= 6; ++i) {
    Row u = user(i, "user" + std::to_string(i % 3));
    if (i % 2 == 0) u.set("email", RowValue("u" + std::to_string(i) + "@example.com"));
    must(db.insert(1, u));
  }
  must(db.insert(2, order("o-1", "Oslo", 10)));
  must(db.insert(2, order("o-2", "Lima", 20)));
  // Deleting id 2 drops its row and its by_email entry, which leaves history behind in the log.
  must(db.remove(1, ScalarValue::int64(2)));
  // Inserting id 3 again replaces that row under the new name "renamed".
  must(db.insert(1, user(3, "renamed")));
  // A later version with one more optional field, forced: rows keep their
  // old form until written again.
  std::string v2 = kUsersJson;
  // Dropping the last character removes the closing bracket, so the nick field is appended inside
  // the JSON array.
  v2.pop_back();
  v2 += R"(,{"path":["nick"],"type":{"optional":"string"}}])";
  Schema users2 = schema(v2, kUsersIndexes);
  // The same forced registration runs twice, so users ends at version 3. The compaction test
  // expects records at version 3 and four catalog groups because of this.
  ASSERT_TRUE(db.register_schema_version(1, users2.fields, users2.indexes, true).ok());
  ASSERT_TRUE(db.register_schema_version(1, users2.fields, users2.indexes, true).ok());
  Row nick = user(7, "seven");
  nick.set("nick", RowValue(std::string("7")));
  // Row 7 is written under the newest version and carries the extra nick field.
  must(db.insert(1, nick));
  // This committed transaction adds o-3 and deletes o-1, leaving orders o-2 and o-3.
  must(db.begin());
  must(db.insert(2, order("o-3", "Rome", 30)));
  must(db.remove(2, ScalarValue::string("o-1")));
  must(db.commit());
  // The rolled-back o-9 must never appear in any reopened or compacted copy.
  must(db.begin());
  must(db.insert(2, order("o-9", "Nowhere", 90)));
  db.rollback();
}

// The names are sorted so that comparisons with the expected lists do not depend on the order the
// directory is read in.
std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces a segment's payload in an image by one of the same length, with
// the framing (and so the checksums) made anew.
void rewrite_payload(std::string& image, const SegmentInfo& segment, const std::string& payload) {
  // Keeping the length the same keeps the framed segment the same size, so the segments that
  // follow keep their offsets.
  ASSERT_EQ(payload.size(), segment.payload_length);
  std::string framed;
  encode_segment(segment.kind, payload, framed);
  image.replace(segment.offset, framed.size(), framed);
}

// The rows a handle reads, each with the fields its collection's current
// version added after the row was written present as Null, the form a
// fresh image or a checkpoint stores them in.
std::vector<std::pair<uint32_t, Row>> current_rows(const Database& db) {
  // Only fields with a one-step path are padded with Null. Nested fields such as address.city are
  // left as read.
  std::vector<std::pair<uint32_t, Row>> rows = all_rows(db);
  for (auto& [id, r] : rows) {
    for (const FieldDef& def : info_of(db, id)->current().fields)
      if (def.path.size() == 1 && !r.find(def.path.first())) r.set(def.path.first(), RowValue(Null{}));
  }
  return rows;
}

// Each test runs in its own temporary directory. db_path is the main database file inside it.
class MaintenanceTest : public TempDirTest {
 protected:
  std::string db_path() const { return path("main.db"); }

  // The state of a database opened again from `path`.
  static void expect_same_content(const Database& a, const Database& b) {
    // Two databases count as the same when their collection names, padded rows and index entries
    // match.
    EXPECT_EQ(*a.collection_names(), *b.collection_names());
    EXPECT_EQ(current_rows(a), current_rows(b));
    EXPECT_EQ(all_index_entries(a), all_index_entries(b));
    // Ids 1 and 2 are the collections fill_with_history registers. A collection missing on both
    // sides is accepted, but not on only one side.
    for (uint32_t id : {1u, 2u}) {
      auto ia = a.collection_info(id);
      auto ib = b.collection_info(id);
      ASSERT_EQ(ia.ok(), ib.ok());
      if (!ia.ok()) continue;
      // The version number and the current fields and indexes must also match, so a copy may not
      // collapse or renumber schema versions.
      EXPECT_EQ((*ia)->current_version, (*ib)->current_version);
      EXPECT_EQ((*ia)->current().fields, (*ib)->current().fields);
      EXPECT_EQ((*ia)->current().indexes, (*ib)->current().indexes);
    }
  }
};

// ---- Checkpoint ---------------------------------------------------------------------

TEST_F(MaintenanceTest, CheckpointOfAnEmptyFileSitsAtTheDocumentedOffsets) {
  // A newly created file holds just the empty image, so the checkpoint starts exactly at
  // kEmptyImageSize.
  std::unique_ptr<Database> db = open_path(db_path());
  ASSERT_EQ(*db->store().length(), kEmptyImageSize);
  must(db->checkpoint());

  auto slot = read_current_superblock(db->store());
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(slot->checkpoint_offset, kEmptyImageSize);
  const std::vector<SegmentInfo> tail = log_segments(db->store(), kEmptyImageSize);
  // A checkpoint outside a transaction is one Checkpoint segment, followed by the Anchor that
  // records the superblock update.
  ASSERT_EQ(kinds_of(tail), (std::vector<SegmentKind>{SegmentKind::Checkpoint, SegmentKind::Anchor}));
  EXPECT_EQ(slot->checkpoint_payload_length, tail[0].payload_length);
  auto checkpoint = decode_checkpoint(payload_of(db->store(), tail[0]));
  ASSERT_TRUE(checkpoint.ok());
  // Replay continues just past the checkpoint, where the anchor of the
  // superblock update follows.
  EXPECT_EQ(checkpoint->replay_from, kEmptyImageSize + kSegmentHeaderSize + tail[0].payload_length);
  // replay_from is the offset just past the checkpoint's framed segment, which is where the anchor
  // begins.
  EXPECT_EQ(checkpoint->replay_from, tail[1].offset);
  EXPECT_EQ(slot->anchor_offset, tail[1].offset);
  // Nothing follows the anchor; the file ends at that segment's end.
  EXPECT_EQ(*db->store().length(), tail[1].end());

  db.reset();
  // The reopen goes through the checkpoint pointer, and the empty catalog stays empty.
  db = open_path(db_path());
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->collection_names()->empty());
}

TEST_F(MaintenanceTest, ReopenAfterACheckpointReplaysOnlyWhatFollows) {
  {
    std::unique_ptr<Database> db = open_path(db_path());
    ASSERT_TRUE(db->register_collection("users", schema(kUsersJson).fields, "id", {}).ok());
    must(db->insert(1, user(1, "alpha")));
    must(db->insert(1, user(2, "beta")));
    // The checkpoint captures alpha and beta; gamma and delta are written after it and are
    // replayed on open.
    must(db->checkpoint());
    must(db->insert(1, user(3, "gamma")));
    must(db->insert(1, user(4, "delta")));
  }
  // Change row 1's record before the checkpoint, keeping the log valid.
  std::string image = file_bytes(db_path());
  {
    VecStore store(image);
    // The first Record segment is alpha's insert. The loop stops after rewriting it.
    for (const SegmentInfo& s : log_segments(store)) {
      if (s.kind != SegmentKind::Record) continue;
      std::string payload = payload_of(store, s);
      const size_t at = payload.find("alpha");
      ASSERT_NE(at, std::string::npos);
      // "alpha" and "ALPHA" are both 5 bytes long, so the payload keeps its length, as
      // rewrite_payload requires.
      payload.replace(at, 5, "ALPHA");
      rewrite_payload(image, s, payload);
      break;
    }
  }
  must(write_whole_file(db_path(), image));

  // Returns an empty string when the row is missing, after recording the failed expectation.
  auto name_of_row_1 = [](const Database& db) {
    auto got = db.get(1, ScalarValue::int64(1));
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? std::get<std::string>((*got)->find("name")->variant())
                                        : std::string();
  };
  std::unique_ptr<Database> db = open_path(db_path());
  ASSERT_NE(db, nullptr);
  // Opening through the checkpoint never reads the rewritten record, so row 1 still shows the
  // checkpointed name.
  EXPECT_EQ(name_of_row_1(*db), "alpha");
  EXPECT_EQ(all_rows(*db).size(), 4u);
  db.reset();

  // Without the checkpoint pointer the whole log is replayed and the change shows.
  VecStore without(image);
  // Writing an anchor at kLogStart with the checkpoint pointer {0, 0} makes the open replay the
  // whole log from its start.
  ASSERT_TRUE(write_anchor_and_superblock(without, kLogStart, CheckpointPointer{0, 0}).ok());
  auto full = Database::open_store(std::make_unique<VecStore>(without.bytes()), RecoveryMode::Strict);
  ASSERT_TRUE(full.ok()) << full.error().message();
  // A full replay reads the edited record. The row count is still 4, so the Checkpoint segment
  // left in the log adds no rows.
  EXPECT_EQ(name_of_row_1(**full), "ALPHA");
  EXPECT_EQ(all_rows(**full).size(), 4u);
}

TEST_F(MaintenanceTest, CheckpointAndExportInsideATransactionWriteNothing) {
  std::unique_ptr<Database> db = open_path(db_path());
  fill_with_history(*db);
  const std::string before = file_bytes(db_path());
  must(db->begin());
  must(db->insert(1, user(50, "pending")));
  // checkpoint and export_snapshot both fail with the nested-transaction error while the
  // transaction is open.
  Status checkpointed = db->checkpoint();
  ASSERT_FALSE(checkpointed.ok());
  EXPECT_EQ(checkpointed.error().message(), "transaction error: nested transactions are not supported");
  Status exported = db->export_snapshot(path("copy.db"));
  EXPECT_TRUE(exported.error().is(TransactionVariant::NestedTransaction));
  // Neither call wrote anything: the file is unchanged, no copy exists and the transaction is
  // still open.
  EXPECT_EQ(file_bytes(db_path()), before);
  EXPECT_FALSE(std::filesystem::exists(path("copy.db")));
  EXPECT_TRUE(db->in_transaction());
}

// A checkpoint that fits one segment is that one (version 0) segment.
TEST_F(MaintenanceTest, CheckpointWithinOneSegmentIsASingleSegment) {
  std::unique_ptr<Database> db = open_path(db_path());
  fill_with_history(*db);
  const uint64_t before = *db->store().length();
  // The content is built from the same state the checkpoint uses, so it can be compared with the
  // written payload.
  auto content = build_checkpoint_content(db->view()->state());
  ASSERT_TRUE(content.ok());
  must(db->checkpoint());
  const std::vector<SegmentInfo> tail = log_segments(db->store(), before);
  ASSERT_EQ(kinds_of(tail), (std::vector<SegmentKind>{SegmentKind::Checkpoint, SegmentKind::Anchor}));
  // The payload is exactly the content encoded with replay_from pointing at the following anchor.
  EXPECT_EQ(payload_of(db->store(), tail[0]), encode_checkpoint(tail[1].offset, *content));
}

class CheckpointPartsTest : public MaintenanceTest {
 protected:
  // Bounds small enough to cut the checkpoint of fill_with_history plus
  // 20 rows into several parts, by count and by bytes.
  static constexpr CheckpointLimits kSmall{4, 400};

  void SetUp() override {
    MaintenanceTest::SetUp();
    db_ = open_path(db_path());
    fill_with_history(*db_);
    // Twenty more users, ids 100 to 119, named n100 to n119, make sure the checkpoint splits into
    // several parts.
    for (int64_t i = 100; i < 120; ++i) must(db_->insert(1, user(i, "n" + std::to_string(i))));
    // before_ marks where the checkpoint group starts. before_checkpoint_ keeps the superblock as
    // it was before the checkpoint, which GroupCutShortIsAnUncommittedTransaction needs.
    before_ = *db_->store().length();
    before_checkpoint_ = file_bytes(db_path());
    must(db_->checkpoint(kSmall));
    tail_ = log_segments(db_->store(), before_);
    image_ = file_bytes(db_path());
  }

  // The parts of the checkpoint just written.
  std::vector<SegmentInfo> parts() const {
    std::vector<SegmentInfo> out;
    for (const SegmentInfo& s : tail_)
      if (s.kind == SegmentKind::Checkpoint) out.push_back(s);
    return out;
  }

  std::unique_ptr<Database> db_;
  uint64_t before_ = 0;
  std::string before_checkpoint_;
  std::vector<SegmentInfo> tail_;
  std::string image_;
};

TEST_F(CheckpointPartsTest, PartsAreOneGroupThatTheSuperblockNamesByItsFirstPart) {
  // A split checkpoint is TxnBegin, the parts, TxnCommit and then Anchor, so everything except
  // those three segments is a part.
  ASSERT_GE(tail_.size(), 5u);
  EXPECT_EQ(tail_.front().kind, SegmentKind::TxnBegin);
  EXPECT_EQ(tail_[tail_.size() - 2].kind, SegmentKind::TxnCommit);
  EXPECT_EQ(tail_.back().kind, SegmentKind::Anchor);
  const std::vector<SegmentInfo> checkpoint_parts = parts();
  ASSERT_EQ(checkpoint_parts.size(), tail_.size() - 3);
  ASSERT_GE(checkpoint_parts.size(), 3u);

  auto slot = read_current_superblock(db_->store());
  ASSERT_TRUE(slot.ok());
  // The superblock points only at the first part; the reader finds the rest of the group from
  // there.
  EXPECT_EQ(slot->checkpoint_offset, checkpoint_parts[0].offset);
  EXPECT_EQ(slot->checkpoint_payload_length, checkpoint_parts[0].payload_length);
  for (size_t i = 0; i < checkpoint_parts.size(); ++i) {
    EXPECT_LE(checkpoint_parts[i].payload_length, kSmall.max_payload_bytes);
    auto part = decode_checkpoint_part(payload_of(db_->store(), checkpoint_parts[i]));
    ASSERT_TRUE(part.ok()) << part.error().message();
    // Parts are numbered from 0 in log order, and each part repeats the total part count.
    EXPECT_EQ(part->part, i);
    EXPECT_EQ(part->part_count, checkpoint_parts.size());
    // Every part carries the same replay_from, the offset of the anchor after the group's commit.
    EXPECT_EQ(part->body.replay_from, tail_.back().offset);  // the group's end
    EXPECT_LE(part->body.rows.size(), kSmall.max_entries);
    EXPECT_LE(part->body.index_entries.size(), kSmall.max_entries);
  }
  // A reader of single-segment checkpoints refuses the first part rather
  // than take it for the whole checkpoint.
  auto old_reader = decode_checkpoint(payload_of(db_->store(), checkpoint_parts[0]));
  ASSERT_FALSE(old_reader.ok());
  EXPECT_TRUE(old_reader.error().is(FormatVariant::UnsupportedVersion));
}

TEST_F(CheckpointPartsTest, OpensLoadThePartsAsOneCheckpoint) {
  auto slot = read_current_superblock(db_->store());
  ASSERT_TRUE(slot.ok());
  // Loading from the superblock's pointer collects all the parts into one state.
  auto loaded = load_checkpoint(db_->store(), slot->checkpoint_offset, slot->checkpoint_payload_length);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->replay_from, tail_.back().offset);
  EXPECT_EQ((*loaded)->state.rows.size(), current_rows(*db_).size());

  // Writes after the checkpoint replay on top of it; strict opens of the
  // file and of an exported snapshot hold the same database.
  must(db_->insert(1, user(500, "after")));
  must(db_->remove(1, ScalarValue::int64(100)));
  auto copy = Database::open_store(std::make_unique<VecStore>(file_bytes(db_path())), RecoveryMode::Strict);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  expect_same_content(*db_, **copy);
  must(db_->export_snapshot(path("snap.db")));
  auto snapshot = Database::open_snapshot_file(path("snap.db"));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  expect_same_content(*db_, **snapshot);
  db_.reset();
  // The reopen happens only after db_ is closed, in strict mode, and is compared with the strict
  // in-memory copy taken earlier.
  std::unique_ptr<Database> reopened = open_path(db_path(), false, RecoveryMode::Strict);
  ASSERT_NE(reopened, nullptr);
  expect_same_content(**copy, *reopened);
}

TEST_F(CheckpointPartsTest, DamagedGroupFailsStrictOpensAndIsReplayedAroundOtherwise) {
  const std::vector<SegmentInfo> checkpoint_parts = parts();
  // The undamaged image, opened in strict mode, is the reference for the auto-truncate replay.
  auto expected = Database::open_store(std::make_unique<VecStore>(image_), RecoveryMode::Strict);
  ASSERT_TRUE(expected.ok()) << expected.error().message();

  // The second part renumbered, the second part turned into a record
  // segment, and the last part claiming another replay-from offset.
  auto renumbered = [&](size_t which, uint32_t number, uint64_t replay_from) {
    std::string image = image_;
    std::string payload = image.substr(checkpoint_parts[which].offset + kSegmentHeaderSize,
                                       checkpoint_parts[which].payload_length);
    store_u64(reinterpret_cast<unsigned char*>(payload.data()) + 2, replay_from);
    store_u32(reinterpret_cast<unsigned char*>(payload.data()) + 10, number);
    rewrite_payload(image, checkpoint_parts[which], payload);
    return image;
  };
  // end is the true replay_from, the offset of the group's anchor.
  const uint64_t end = tail_.back().offset;
  std::string not_a_checkpoint = image_;
  {
    const SegmentInfo& second = checkpoint_parts[1];
    std::string framed;
    // The second part's payload is reframed under the Anchor kind. The framing is valid, but the
    // group now has a gap.
    encode_segment(SegmentKind::Anchor,
                   image_.substr(second.offset + kSegmentHeaderSize, second.payload_length), framed);
    not_a_checkpoint.replace(second.offset, framed.size(), framed);
  }
  // "renumbered" gives part 1 the number 2. "other replay-from" keeps the last part's number but
  // moves its replay_from to end + 1.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"renumbered", renumbered(1, 2, end)},
      {"other replay-from", renumbered(checkpoint_parts.size() - 1, checkpoint_parts.size() - 1, end + 1)},
      {"not a checkpoint", not_a_checkpoint},
  };
  for (const auto& [name, image] : cases) {
    SCOPED_TRACE(name);
    // Strict opens report each damaged group as an invalid catalog payload.
    auto strict = Database::open_store(std::make_unique<VecStore>(image), RecoveryMode::Strict);
    ASSERT_FALSE(strict.ok());
    EXPECT_TRUE(strict.error().is(FormatVariant::InvalidCatalogPayload)) << strict.error().message();
  }
  // A renumbered part is a damaged checkpoint: an auto-truncate open
  // replays the whole log instead.
  auto replayed = Database::open_store(std::make_unique<VecStore>(cases[0].second),
                                       RecoveryMode::AutoTruncate);
  ASSERT_TRUE(replayed.ok()) << replayed.error().message();
  expect_same_content(**expected, **replayed);
}

TEST_F(CheckpointPartsTest, GroupCutShortIsAnUncommittedTransaction) {
  const std::vector<SegmentInfo> checkpoint_parts = parts();
  // Killed after the second part reached the file: no superblock names the
  // group yet, and the open cuts it off.
  const std::string cut =
      before_checkpoint_.substr(0, kLogStart) +
      image_.substr(kLogStart, checkpoint_parts[1].end() - kLogStart);
  auto opened = Database::open_store(std::make_unique<VecStore>(cut), RecoveryMode::AutoTruncate);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Everything from the group's TxnBegin onward is cut off, which is cut.size() - before_ bytes.
  EXPECT_EQ((*opened)->recovery_info().truncated_bytes, cut.size() - before_);
  EXPECT_EQ((*opened)->recovery_info().truncate_reason, "uncommitted_transaction");
  auto strict = Database::open_store(std::make_unique<VecStore>(cut), RecoveryMode::Strict);
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().is(FormatVariant::UncleanLogTail)) << strict.error().message();
  // The rows are the same as db_'s, because the checkpoint added nothing but a summary of them.
  expect_same_content(*db_, **opened);
}

// The real bounds: five rows of 14 MiB exceed one segment's 64 MiB.
TEST_F(MaintenanceTest, CheckpointBeyondThePayloadLimitIsWrittenInParts) {
  std::unique_ptr<Database> db = open_memory();
  Schema s = schema(R"([{"path":["id"],"type":"int64"},{"path":["text"],"type":"string"}])");
  ASSERT_TRUE(db->register_collection("t", s.fields, "id", {}).ok());
  for (int64_t i = 0; i < 5; ++i)
    must(db->insert(1, row({{"id", RowValue(i)}, {"text", RowValue(std::string(14u << 20, 'a' + i))}})));
  const uint64_t before = *db->store().length();
  must(db->checkpoint());
  EXPECT_EQ(kinds_of(log_segments(db->store(), before)),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::Checkpoint,
                                      SegmentKind::Checkpoint, SegmentKind::TxnCommit,
                                      SegmentKind::Anchor}));
  // The parts are read back through a snapshot of the in-memory image.
  auto reopened = Database::open_snapshot_bytes(*db->snapshot_bytes());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(all_rows(**reopened), all_rows(*db));

  // Bounds a row cannot fit are refused before anything is written.
  const std::string image = *db->snapshot_bytes();
  // A 1 MiB payload limit is smaller than any single 14 MiB row, so the request is refused.
  Status refused = db->checkpoint(CheckpointLimits{kMaxCheckpointEntries, 1u << 20});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(FormatVariant::InvalidCheckpointPayload));
  // The refusal left the image byte-for-byte unchanged.
  EXPECT_EQ(*db->snapshot_bytes(), image);
}

// ---- Compaction -------------------------------------------------------------------------

TEST_F(MaintenanceTest, CompactInPlaceKeepsOnlyTheCurrentRowsAndStaysLive) {
  std::unique_ptr<Database> db = open_path(db_path());
  fill_with_history(*db);
  must(db->checkpoint());
  // Opening the path without write access while the writer holds it attaches the second handle to
  // that writer.
  std::unique_ptr<Database> reader = open_path(db_path(), false);
  ASSERT_TRUE(reader->is_attached());
  const auto rows = current_rows(*db);
  const auto entries = all_index_entries(*db);
  const uint64_t old_length = *db->store().length();

  // Compaction swaps in a shorter log but keeps the visible rows and index entries exactly as they
  // were.
  must(db->compact_in_place());
  EXPECT_LT(*db->store().length(), old_length);
  EXPECT_EQ(current_rows(*db), rows);
  EXPECT_EQ(all_index_entries(*db), entries);
  // Compaction truncates nothing: the handle's recovery info still reports zero bytes.
  EXPECT_EQ(db->recovery_info().truncated_bytes, 0u);

  // Catalog groups (users at version 3, orders at 1), then one group per
  // row, every record an insert under its collection's current version.
  const std::vector<SegmentInfo> segments = log_segments(db->store());
  size_t catalog = 0, records = 0;
  for (const SegmentInfo& s : segments) {
    EXPECT_NE(s.kind, SegmentKind::Checkpoint);
    // A bool adds as 0 or 1, so this counts the Catalog segments.
    catalog += s.kind == SegmentKind::Catalog;
    if (s.kind != SegmentKind::Record) continue;
    ++records;
    RecordHead head = record_head(payload_of(db->store(), s));
    EXPECT_EQ(head.op, static_cast<uint8_t>(RecordOp::Insert));
    // Every record is an insert under the collection's current version: 3 for users and 1 for
    // orders.
    EXPECT_EQ(head.schema_version, head.collection_id == 1 ? 3u : 1u);
  }
  // Four catalog groups: two collection creations and the two users version registrations from
  // fill_with_history.
  EXPECT_EQ(catalog, 4u);
  EXPECT_EQ(records, rows.size());

  // The handle writes to the new file, and the attached reader follows it.
  must(db->insert(1, user(100, "after")));
  // The attached reader sees a row written after compaction, so it follows the new file.
  EXPECT_TRUE(reader->get(1, ScalarValue::int64(100))->has_value());
  reader.reset();
  db.reset();
  db = open_path(db_path());
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->get(1, ScalarValue::int64(100))->has_value());
  EXPECT_EQ(all_rows(*db).size(), rows.size() + 1);
  // Only the database and its lock file remain; no temporary file from the swap is left behind.
  EXPECT_EQ(directory_entries(dir()), (std::vector<std::string>{"main.db", "main.db.writer.lock"}));
}

TEST_F(MaintenanceTest, CompactionAfterDeletingEverythingLeavesOnlyCatalogGroups) {
  std::unique_ptr<Database> db = open_path(db_path());
  fill_with_history(*db);
  // Every row is removed by its primary value, so the compacted log has no records left.
  for (const auto& [id, r] : all_rows(*db)) {
    const auto info = info_of(*db, id);
    must(db->remove(id, *as_scalar(*r.find(*info->primary_field))));
  }
  must(db->compact_in_place());
  // The image starts with a single Anchor, then each of the four catalog entries comes as a
  // TxnBegin, Catalog, TxnCommit and Anchor group.
  std::vector<SegmentKind> expected = {SegmentKind::Anchor};
  for (int group = 0; group < 4; ++group)
    expected.insert(expected.end(), {SegmentKind::TxnBegin, SegmentKind::Catalog,
                                     SegmentKind::TxnCommit, SegmentKind::Anchor});
  EXPECT_EQ(kinds_of(log_segments(db->store())), expected);
  EXPECT_TRUE(all_rows(*db).empty());
  EXPECT_TRUE(all_index_entries(*db).empty());
}

// The builder must produce exactly the image an empty in-memory database
// holds after the same registrations and inserts.
TEST_F(MaintenanceTest, FreshImageIsTheImageOfTheSameWritesThroughTheEngine) {
  std::unique_ptr<Database> source = open_path(db_path());
  fill_with_history(*source);

  // The reference is built by hand through the public write path, and its image is the expected
  // output of the builder.
  std::unique_ptr<Database> reference = open_memory();
  for (uint32_t id : {1u, 2u}) {
    auto info = info_of(*source, id);
    const SchemaVersion& current = info->current();
    auto reg = reference->register_collection(info->name, current.fields, *info->primary_field,
                                               current.indexes);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg->first, id);
    // Versions 2 up to the current one are all registered with the current fields. Because the
    // images match, the fresh image records every version with the current fields.
    for (uint32_t v = 2; v <= info->current_version; ++v)
      ASSERT_TRUE(reference->register_schema_version(id, current.fields, current.indexes, true).ok());
  }
  // Rows are inserted in the order all_rows returns them, which the byte comparison also depends
  // on.
  for (const auto& [id, r] : all_rows(*source)) must(reference->insert(id, r));
  const std::string expected = *reference->snapshot_bytes();

  auto built = build_fresh_image(source->view()->state());
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(*built, expected);

  // compact_to and compact_in_place both write exactly the builder's image.
  must(source->compact_to(path("copy.db")));
  EXPECT_EQ(file_bytes(path("copy.db")), expected);
  must(source->compact_in_place());
  EXPECT_EQ(file_bytes(db_path()), expected);
}

TEST_F(MaintenanceTest, CompactToReplacesTheDestinationWithTheFreshImage) {
  std::unique_ptr<Database> db = open_path(db_path());
  fill_with_history(*db);
  const std::string dest = path("copy.db");
  // A 1 MiB file of 'x' already sits at the destination and must be replaced entirely.
  must(write_whole_file(dest, std::string(1 << 20, 'x')));
  const std::string source_before = file_bytes(db_path());

  must(db->compact_to(dest));
  const std::string image = *build_fresh_image(db->view()->state());
  EXPECT_EQ(file_bytes(dest), image);
  // compact_to leaves the source file untouched and leaves no temporary file in the directory.
  EXPECT_EQ(file_bytes(db_path()), source_before);
  EXPECT_EQ(directory_entries(dir()),
            (std::vector<std::string>{"copy.db", "main.db", "main.db.writer.lock"}));

  std::unique_ptr<Database> copy = open_path(dest);
  ASSERT_NE(copy, nullptr);
  expect_same_content(*db, *copy);
}

// Writes larger than a few kilobytes fail while this is alive (the
// process's file size limit), as a full disk would.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
  // process. Only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the saved limit and the previous signal handler, in the reverse order of the
  // constructor.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_;
};

TEST_F(MaintenanceTest, CompactToFailingPartWayLeavesTheDestinationIntact) {
  std::unique_ptr<Database> db = open_path(db_path());
  ASSERT_TRUE(db->register_collection("users", schema(kUsersJson).fields, "id", {}).ok());
  must(db->begin());
  // Two thousand rows give a fresh image well beyond the 64 KiB limit below.
  for (int64_t i = 0; i < 2000; ++i) must(db->insert(1, user(i, "user" + std::to_string(i))));
  must(db->commit());
  const std::string dest = path("copy.db");
  const std::string previous = "the previous content";
  must(write_whole_file(dest, previous));

  Status compacted;
  {
    // The limit covers only the compaction call, so the file reads afterwards are not affected.
    FileSizeLimit limit(64 << 10);
    compacted = db->compact_to(dest);
  }
  ASSERT_FALSE(compacted.ok());
  EXPECT_EQ(compacted.error().io_kind(), IoKind::Os);
  // The failed write never replaced the destination: its old content and the directory listing are
  // unchanged.
  EXPECT_EQ(file_bytes(dest), previous);
  EXPECT_EQ(directory_entries(dir()),
            (std::vector<std::string>{"copy.db", "main.db", "main.db.writer.lock"}));
}

TEST_F(MaintenanceTest, CompactToRefusesADatabaseFileInUse) {
  std::unique_ptr<Database> db = open_path(db_path());
  fill_with_history(*db);
  std::unique_ptr<Database> other = open_path(path("other.db"));
  // A symlink and a hard link to the database file must both be recognised as the database's own
  // file.
  ASSERT_EQ(::symlink(db_path().c_str(), path("link.db").c_str()), 0);
  ASSERT_EQ(::link(db_path().c_str(), path("hard.db").c_str()), 0);
  const std::string before = file_bytes(db_path());
  const std::string other_before = file_bytes(path("other.db"));

  const std::string own = "i/o error: compact_to destination is the database's own file: ";
  // Each destination is refused with an invalid-input error. The same file is detected through a
  // plain path, a path with ".", a symlink and a hard link. Another open writer and a directory
  // get their own messages.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {db_path(), own + render_quoted(db_path())},
      {dir() + "/./main.db", own + render_quoted(dir() + "/./main.db")},
      {path("link.db"), own + render_quoted(path("link.db"))},
      {path("hard.db"), own + render_quoted(path("hard.db"))},
      {path("other.db"), "i/o error: compact_to destination is open for writing in this process: " +
                             render_quoted(path("other.db"))},
      {dir(), "i/o error: compact_to destination is a directory: " + render_quoted(dir())},
  };
  for (const auto& [dest, message] : cases) {
    SCOPED_TRACE(dest);
    Status refused = db->compact_to(dest);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().io_kind(), IoKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), message);
  }
  // None of the refused calls wrote to either database file.
  EXPECT_EQ(file_bytes(db_path()), before);
  EXPECT_EQ(file_bytes(path("other.db")), other_before);
}

TEST_F(MaintenanceTest, CompactInPlaceIsRefusedToReadOnlyHandles) {
  std::unique_ptr<Database> writer = open_path(db_path());
  fill_with_history(*writer);
  const std::string before = file_bytes(db_path());
  const std::string message =
      "i/o error: compact_in_place needs a writable database; this handle is read-only";

  // The attached reader cannot compact in place; the call is refused as permission denied.
  std::unique_ptr<Database> attached = open_path(db_path(), false);
  ASSERT_TRUE(attached->is_attached());
  Status refused = attached->compact_in_place();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().io_kind(), IoKind::PermissionDenied);
  EXPECT_EQ(refused.error().message(), message);
  EXPECT_EQ(file_bytes(db_path()), before);

  // The writer's later commits still reach the file.
  must(writer->insert(1, user(77, "later")));
  attached.reset();
  writer.reset();
  // With the writer closed, this read-only open is not attached, and it is refused with the same
  // message.
  std::unique_ptr<Database> read_only = open_path(db_path(), false);
  ASSERT_FALSE(read_only->is_attached());
  EXPECT_TRUE(read_only->get(1, ScalarValue::int64(77))->has_value());
  const std::string after_insert = file_bytes(db_path());
  EXPECT_EQ(read_only->compact_in_place().error().message(), message);
  EXPECT_EQ(file_bytes(db_path()), after_insert);
}

// An attached reader compacts what the writer has published, not what it
// saw when it attached.
TEST_F(MaintenanceTest, CompactToFromAnAttachedReaderCopiesTheWritersLatestState) {
  std::unique_ptr<Database> writer = open_path(db_path());
  ASSERT_TRUE(writer->register_collection("users", schema(kUsersJson).fields, "id", {}).ok());
  // The reader attaches before the insert, so the copy must pick up the writer's later commit.
  std::unique_ptr<Database> reader = open_path(db_path(), false);
  ASSERT_TRUE(reader->is_attached());
  must(writer->insert(1, user(1, "late")));
  must(reader->compact_to(path("copy.db")));
  std::unique_ptr<Database> copy = open_path(path("copy.db"));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->get(1, ScalarValue::int64(1))->has_value());
}

TEST_F(MaintenanceTest, OperationsOnTheWrongKindOfHandleAreRefused) {
  // Compaction works only on file-backed handles and snapshot_bytes only on in-memory ones; each
  // is refused on the other kind.
  std::unique_ptr<Database> memory = open_memory();
  EXPECT_EQ(memory->compact_to(path("x.db")).error().message(),
            "i/o error: compact_to is only supported for file-backed databases");
  EXPECT_EQ(memory->compact_in_place().error().message(),
            "i/o error: compact_in_place is only supported for file-backed databases");
  std::unique_ptr<Database> file = open_path(db_path());
  EXPECT_EQ(file->snapshot_bytes().error().message(),
            "i/o error: snapshot_bytes is only supported for in-memory databases");
  // The refused compact_to on the in-memory handle created no file.
  EXPECT_FALSE(std::filesystem::exists(path("x.db")));
}

// A forced unique index over rows that share a value: a fresh image could
// not be replayed, so neither compaction writes one.
TEST_F(MaintenanceTest, CompactionRefusesRowsThatFailTheWriteChecks) {
  std::unique_ptr<Database> db = open_path(db_path());
  Schema plain = schema(kUsersJson);
  ASSERT_TRUE(db->register_collection("users", plain.fields, "id", {}).ok());
  must(db->insert(1, user(1, "same")));
  must(db->insert(1, user(2, "same")));
  Schema unique = schema(kUsersJson, R"([{"name":"by_name","path":["name"],"kind":"unique"}])");
  // Forcing the version makes the unique by_name index accepted over two rows that are both named
  // "same".
  ASSERT_TRUE(db->register_schema_version(1, unique.fields, unique.indexes, true).ok());
  const std::string before = file_bytes(db_path());

  // Both compactions re-check the rows and refuse them, writing nothing and creating no copy.
  EXPECT_TRUE(db->compact_in_place().error().is(SchemaVariant::UniqueIndexViolation));
  EXPECT_TRUE(db->compact_to(path("copy.db")).error().is(SchemaVariant::UniqueIndexViolation));
  EXPECT_EQ(file_bytes(db_path()), before);
  EXPECT_FALSE(std::filesystem::exists(path("copy.db")));
  // After the refusals the handle still accepts writes.
  must(db->insert(1, user(3, "other")));
}

// A fresh image creates each collection with its current fields. The
// creation entry holds the name and primary field besides, so it can exceed
// what a segment may hold (64 MiB) though the log's new-version entry for the
// same fields fits: neither compaction writes an image no open would read.
TEST_F(MaintenanceTest, CompactionRefusesACatalogEntryLongerThanASegment) {
  std::unique_ptr<Database> db = open_path(db_path());
  const std::vector<FieldDef> id_only = schema(R"([{"path":["id"],"type":"int64"}])").fields;
  // The name is 1023 bytes long, which makes the creation entry longer than the version entry by a
  // known amount.
  ASSERT_TRUE(db->register_collection(std::string(1023, 'n'), id_only, "id", {}).ok());
  // Builds the id field plus an enumeration field "e" with a single variant of the given length.
  auto with_variant = [&](size_t length) {
    std::vector<FieldDef> defs = id_only;
    defs.push_back(
        FieldDef{FieldPath::single("e"), FieldType::enumeration({std::string(length, 'v')}), {}});
    return defs;
  };
  // The new version's entry is exactly as long as a segment may be.
  const size_t shortest = encode_catalog_entry(NewSchemaVersion{1, 2, with_variant(0), {}}).size();
  const std::vector<FieldDef> widest = with_variant(kMaxSegmentPayload - shortest);
  auto forced = db->register_schema_version(1, widest, {}, true);
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  const std::string before = file_bytes(db_path());

  // The creation entry is longer by the name and the primary field, each
  // with its 4-byte length.
  const std::string message = "format error: invalid catalog payload: segment payload length " +
                              std::to_string(kMaxSegmentPayload + (4 + 1023) + (4 + 2)) +
                              " exceeds maximum " + std::to_string(kMaxSegmentPayload);
  auto message_of = [](const Status& s) {
    return s.ok() ? std::string("ok") : s.error().message();
  };
  EXPECT_EQ(message_of(db->compact_to(path("copy.db"))), message);
  EXPECT_FALSE(std::filesystem::exists(path("copy.db")));
  EXPECT_EQ(message_of(db->compact_in_place()), message);
  EXPECT_TRUE(file_bytes(db_path()) == before) << "the database file changed";
  db.reset();
  // The refusals left a file that still opens normally.
  EXPECT_NE(open_path(db_path()), nullptr);
}

// ---- Snapshots ----------------------------------------------------------------------------

TEST_F(MaintenanceTest, SnapshotBytesOpenAsTheSameDatabase) {
  std::unique_ptr<Database> db = open_memory();
  fill_with_history(*db);
  auto bytes = db->snapshot_bytes();
  ASSERT_TRUE(bytes.ok());
  auto copy = Database::open_snapshot_bytes(*bytes);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  expect_same_content(*db, **copy);
  // Checks that the copy actually holds rows, so the comparison is not of two empty databases.
  EXPECT_FALSE(all_rows(**copy).empty());
}

TEST_F(MaintenanceTest, ExportedSnapshotsOpenAsTheSameDatabase) {
  // File-backed: the export ends with a fresh checkpoint, so opening it
  // replays nothing but that checkpoint.
  std::unique_ptr<Database> file = open_path(db_path());
  fill_with_history(*file);
  must(file->export_snapshot(path("file-export.db")));
  std::unique_ptr<Database> exported = open_path(path("file-export.db"));
  ASSERT_NE(exported, nullptr);
  expect_same_content(*file, *exported);
  auto slot = read_current_superblock(exported->store());
  ASSERT_TRUE(slot.ok());
  // A non-zero checkpoint offset shows that the exported file ends with a checkpoint.
  ASSERT_NE(slot->checkpoint_offset, 0u);
  const std::vector<SegmentInfo> tail = log_segments(exported->store(), slot->checkpoint_offset);
  EXPECT_EQ(kinds_of(tail), (std::vector<SegmentKind>{SegmentKind::Checkpoint, SegmentKind::Anchor}));
  // The export's bytes equal the source file's, so the checkpoint the export writes also lands in
  // the source file.
  EXPECT_EQ(file_bytes(path("file-export.db")), file_bytes(db_path()));

  // In memory: the image bytes as they are.
  std::unique_ptr<Database> memory = open_memory();
  fill_with_history(*memory);
  must(memory->export_snapshot(path("memory-export.db")));
  // Exporting an in-memory database writes exactly its snapshot bytes.
  EXPECT_EQ(file_bytes(path("memory-export.db")), *memory->snapshot_bytes());
  auto reopened = Database::open_snapshot_file(path("memory-export.db"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  expect_same_content(*memory, **reopened);
}

TEST_F(MaintenanceTest, RestoreReplacesTheFileAndLeavesNoBackup) {
  std::unique_ptr<Database> memory = open_memory();
  fill_with_history(*memory);
  must(memory->export_snapshot(path("snap.db")));
  // The old content is overwritten completely by the restore.
  must(write_whole_file(db_path(), "old content"));

  must(Database::restore_snapshot(path("snap.db"), db_path()));
  EXPECT_EQ(file_bytes(db_path()), file_bytes(path("snap.db")));
  // No backup or temporary file remains, and there is no lock file because nothing has opened
  // main.db yet.
  EXPECT_EQ(directory_entries(dir()), (std::vector<std::string>{"main.db", "snap.db"}));
  std::unique_ptr<Database> restored = open_path(db_path());
  ASSERT_NE(restored, nullptr);
  expect_same_content(*memory, *restored);

  // A destination whose parent directory does not exist fails with ENOENT.
  Status missing_dir = Database::restore_snapshot(path("snap.db"), path("nope/main.db"));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().os_errno(), ENOENT);
  // An empty destination path has no parent and is refused.
  EXPECT_EQ(Database::restore_snapshot(path("snap.db"), "").error().message(),
            "i/o error: no parent");
  // A directory at the destination is refused, not moved aside.
  std::filesystem::create_directory(path("sub"));
  EXPECT_EQ(Database::restore_snapshot(path("snap.db"), path("sub")).error().message(),
            "i/o error: restore_snapshot destination is a directory: " + render_quoted(path("sub")));
  EXPECT_TRUE(std::filesystem::is_directory(path("sub")));
  // The lock file appears here because restored opened main.db. The directory "sub" is left in
  // place.
  EXPECT_EQ(directory_entries(dir()), (std::vector<std::string>{"main.db", "main.db.writer.lock", "snap.db", "sub"}));
}

}  // namespace
}  // namespace quill
