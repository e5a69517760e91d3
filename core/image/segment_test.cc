/*
 * Checks the segment framing of the image log: the 32-byte header that encode_segment_header
 * writes and decode_segment_header and sound_segment_header read, the appends that place segments
 * from kLogStart on, payload reads, and the list_segments walk with its payload checksums. Most
 * tests build a log through LogImage, then edit a copy of its bytes and wrap it in a fresh
 * VecStore, so each case meets one fault. Header edits are made without resealing unless noted, so
 * any error other than the header checksum shows that its check runs before the checksum is
 * compared; reseal_header recomputes it when a later check is the target.
 */
#include "core/image/segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace quill {
namespace {

// Gives the store_u16/u32/u64 helpers a writable byte pointer into a test string.
unsigned char* raw(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// encode_segment appends header and payload to `out`, so a fresh string yields exactly one framed
// segment.
std::string framed(SegmentKind kind, std::string_view payload) {
  std::string out;
  encode_segment(kind, payload, out);
  return out;
}

// Recomputes the header checksum of the segment header at `at`, so a test
// reaches the checks behind it.
void reseal_header(std::string& bytes, size_t at = 0) {
  // The header checksum is CRC-32C of the header's first 28 bytes, kept in bytes 28..32.
  store_u32(raw(bytes) + at + 28, crc32c(bytes.data() + at, 28));
}

// An image whose log holds the given segments; returns their offsets.
struct LogImage {
  // The store starts as kLogStart zero bytes, so the first append lands at kLogStart, as it does
  // in an empty store.
  VecStore store{std::string(kLogStart, '\0')};
  std::vector<uint64_t> offsets;

  void add(SegmentKind kind, std::string_view payload) {
    auto r = append_segment(store, kind, payload);
    // A failed ASSERT here returns from add only; the calling test carries on past it.
    ASSERT_TRUE(r.ok()) << r.error().message();
    // offsets[i] is where the i-th segment's header starts; its payload begins 32 bytes later.
    offsets.push_back(r.value());
  }
  std::string bytes() const { return store.bytes(); }
};

// Compares message and details, so two errors of one variant that carry different numbers still
// differ.
void expect_error(const EngineError& got, const EngineError& want) {
  EXPECT_EQ(got.message(), want.message());
  EXPECT_EQ(got.details(), want.details());
}

TEST(SegmentHeaderTest, LayoutMatchesTheFormat) {
  const std::string header = encode_segment_header(SegmentKind::Record, "abc");
  std::string want;
  ByteWriter w(&want);
  w.bytes("TSG0");
  // Segment format 0, then kind 2, which is what Record encodes as.
  w.u16(0);
  w.u16(2);
  // Header length 32, then the 8-byte payload length 3.
  w.u32(32);
  w.u64(3);
  w.u32(crc32c("abc", 3));
  w.u32(0);  // flags and padding
  // The header checksum covers everything before it, the zero flags and padding included.
  w.u32(crc32c(want.data(), 28));
  EXPECT_EQ(header, want);

  auto info = decode_segment_header(header);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->payload_length, 3u);
  EXPECT_EQ(info->payload_checksum, crc32c("abc", 3));
  EXPECT_EQ(info->kind, 2u);
  // The framed segment is the header followed directly by the payload, with no padding between.
  EXPECT_EQ(framed(SegmentKind::Record, "abc"), header + "abc");
}

TEST(SegmentHeaderTest, DecodeErrorsComeInOrder) {
  const std::string valid = encode_segment_header(SegmentKind::Record, "payload");
  using Mutate = std::function<void(std::string&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    EngineError want;
  };
  // The refusal reports the full 64-bit length as read, ~0 included, against the 64 MiB maximum.
  const auto too_long = [](uint64_t n) {
    return EngineError::invalid_catalog_payload("segment payload length " + std::to_string(n) +
                                                " exceeds maximum 67108864");
  };
  const std::vector<Case> cases = {
      {"short", [](std::string& h) { h.resize(31); }, EngineError::truncated_segment_header(31, 32)},
      {"magic before everything",
       [](std::string& h) {
         // Breaking the magic and setting kind 0 together shows the magic is checked before the
         // kind.
         h[3] = '1';
         store_u16(raw(h) + 6, 0);
       },
       EngineError::bad_segment_magic({0x54, 0x53, 0x47, 0x31})},
      {"segment format", [](std::string& h) { store_u16(raw(h) + 4, 1); }, EngineError::unsupported_version(0, 1)},
      {"kind 0", [](std::string& h) { store_u16(raw(h) + 6, 0); }, EngineError::unsupported_version(0, 0)},
      {"kind 10 before header length",
       [](std::string& h) {
         // Kind 10 is refused before header length 33 is looked at, so kinds 0 and 10 both fall
         // outside the accepted range.
         store_u16(raw(h) + 6, 10);
         store_u32(raw(h) + 8, 33);
       },
       EngineError::unsupported_version(0, 10)},
      {"header length 33", [](std::string& h) { store_u32(raw(h) + 8, 33); }, EngineError::unsupported_version(0, 33)},
      {"header length reported by its low 16 bits", [](std::string& h) { store_u32(raw(h) + 8, 0x10020); },
       EngineError::unsupported_version(0, 32)},
      {"payload length before flags",
       [](std::string& h) {
         // A length one above the maximum plus flag byte 1: the length error wins, so lengths are
         // checked before flags.
         store_u64(raw(h) + 12, 67108865);
         h[24] = 1;
       },
       too_long(67108865)},
      {"huge payload length", [](std::string& h) { store_u64(raw(h) + 12, ~0ull); }, too_long(~0ull)},
      {"flags before checksum", [](std::string& h) { h[24] = 4; }, EngineError::unsupported_version(0, 4)},
      {"header checksum", [](std::string& h) { h[20] ^= 1; }, EngineError::bad_segment_header_checksum()},
      {"padding is covered by the checksum", [](std::string& h) { h[26] = 1; },
       EngineError::bad_segment_header_checksum()},
  };
  // Each case starts from the untouched valid header and none reseals, so the checksum error
  // appears only where every earlier check passes, as in the padding case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = valid;
    c.mutate(h);
    auto r = decode_segment_header(h);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), c.want);
  }

  // The largest payload length is accepted.
  std::string h = valid;
  // Resealed, a length of exactly kMaxSegmentPayload passes every check; only larger values are
  // refused.
  store_u64(raw(h) + 12, kMaxSegmentPayload);
  reseal_header(h);
  auto r = decode_segment_header(h);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->payload_length, kMaxSegmentPayload);
}

// The quick check a log walk makes of headers in memory accepts exactly the
// headers the decoder accepts, with the same fields: every byte set to a
// few values, with the header checksum left stale and recomputed.
TEST(SegmentHeaderTest, SoundHeaderAcceptsWhatDecodeAccepts) {
  const std::string valid = encode_segment_header(SegmentKind::Checkpoint, "some payload");
  int accepted = 0;
  // 32 positions times 7 values times 2 reseal modes: 448 headers, each judged by both checks.
  for (size_t at = 0; at < kSegmentHeaderSize; ++at) {
    for (unsigned value : {0u, 1u, 9u, 10u, 32u, 0x80u, 0xffu}) {
      for (bool reseal : {false, true}) {
        std::string h = valid;
        h[at] = static_cast<char>(value);
        // Bytes 28..31 hold the checksum itself, so resealing after changing one of them would
        // undo the change.
        if (reseal && at < 28) reseal_header(h);
        SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value) +
                     (reseal ? ", resealed" : ""));
        const auto decoded = decode_segment_header(h);
        const std::optional<SegmentHeaderInfo> sound =
            sound_segment_header(reinterpret_cast<const unsigned char*>(h.data()));
        // ASSERT stops at the first disagreement, and the trace names the byte, value and reseal
        // mode that split the two checks.
        ASSERT_EQ(sound.has_value(), decoded.ok());
        if (!sound) continue;
        ++accepted;
        EXPECT_EQ(sound->kind, decoded->kind);
        EXPECT_EQ(sound->payload_length, decoded->payload_length);
        EXPECT_EQ(sound->payload_checksum, decoded->payload_checksum);
      }
    }
  }
  // Some edits leave a header acceptable, such as a zero padding byte set to 0, so a count of zero
  // would mean both checks refuse everything.
  EXPECT_GT(accepted, 0);
}

TEST(AppendSegmentTest, AppendsAtLogStartThenAtTheEnd) {
  VecStore store;
  auto first = append_segment(store, SegmentKind::Catalog, "first");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), kLogStart);
  auto second = append_segment(store, SegmentKind::Record, "");
  ASSERT_TRUE(second.ok());
  // The first segment takes 32 header bytes plus the 5 bytes of "first", so the second starts at
  // kLogStart + 37; the empty Record adds only its 32-byte header.
  EXPECT_EQ(second.value(), kLogStart + 32 + 5);
  EXPECT_EQ(store.bytes().size(), kLogStart + 32 + 5 + 32);
  EXPECT_EQ(store.bytes().substr(kLogStart),
            framed(SegmentKind::Catalog, "first") + framed(SegmentKind::Record, ""));
  // The first append into an empty store fills everything before kLogStart with zeros.
  EXPECT_EQ(store.bytes().substr(0, kLogStart), std::string(kLogStart, '\0'));
}

TEST(AppendSegmentTest, GroupWriteMatchesSegmentBySegment) {
  const std::vector<std::pair<SegmentKind, std::string>> group = {
      {SegmentKind::TxnBegin, "begin-marker"},
      {SegmentKind::IndexDelta, std::string(9000, 'd')},
      {SegmentKind::Record, "row"},
      {SegmentKind::TxnCommit, "commit-marker"},
  };
  LogImage one_by_one;
  // The Anchor gives both stores the same non-empty log, so the group is appended after an
  // existing segment.
  one_by_one.add(SegmentKind::Anchor, "existing");
  VecStore grouped(one_by_one.bytes());
  for (const auto& [kind, payload] : group) one_by_one.add(kind, payload);

  std::string buffer;
  // Encoding each segment into one buffer builds the group that append_encoded writes in a single
  // call.
  for (const auto& [kind, payload] : group) encode_segment(kind, payload, buffer);
  auto offset = append_encoded(grouped, buffer);
  ASSERT_TRUE(offset.ok()) << offset.error().message();
  // The returned offset is where the group's first segment starts, equal to the first one-by-one
  // append after the Anchor.
  EXPECT_EQ(offset.value(), one_by_one.offsets[1]);
  EXPECT_EQ(grouped.bytes(), one_by_one.bytes());
}

TEST(AppendSegmentTest, RefusesUnreadableSegmentsAndWritesNothing) {
  VecStore store;
  // One byte over the maximum payload is refused as InvalidCatalogPayload before anything is
  // written.
  const std::string too_big(kMaxSegmentPayload + 1, 'x');
  auto r = append_segment(store, SegmentKind::Record, too_big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FormatVariant::InvalidCatalogPayload));

  const std::string whole = framed(SegmentKind::Record, "abc");
  // Each group is checked as a run of framed segments before writing: a trailing 10-byte partial
  // header, a payload one byte short, and 32 bytes that are not a header.
  const std::vector<std::pair<std::string, FormatVariant>> bad_groups = {
      {whole + whole.substr(0, 10), FormatVariant::TruncatedSegmentHeader},
      {whole.substr(0, whole.size() - 1), FormatVariant::SegmentPayloadPastEof},
      {whole + std::string(32, 'g'), FormatVariant::BadSegmentMagic},
  };
  for (const auto& [bad, variant] : bad_groups) {
    auto e = append_encoded(store, bad);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().is(variant)) << e.error().message();
  }
  // Not even the zero fill up to kLogStart is written for a refused group.
  EXPECT_EQ(store.bytes().size(), 0u);  // nothing was written

  // An empty group writes nothing and still reports kLogStart as its offset on an empty store.
  auto empty_group = append_encoded(store, "");
  ASSERT_TRUE(empty_group.ok());
  EXPECT_EQ(empty_group.value(), kLogStart);
  EXPECT_EQ(store.bytes().size(), 0u);
}

TEST(ReadSegmentPayloadTest, ReadsPayloadAndRefusesBadLengths) {
  LogImage image;
  image.add(SegmentKind::Record, "hello");
  // SegmentInfo holds the header offset, payload length, payload checksum and kind; a checksum of
  // 0 here does not stop the read.
  const SegmentInfo seg{image.offsets[0], 5, 0, SegmentKind::Record};
  auto payload = read_segment_payload(image.store, seg);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload.value(), "hello");

  // Past the end or with a wrapping offset: the store's read error. Above
  // 64 MiB: refused before anything is allocated.
  for (const SegmentInfo& bad : {SegmentInfo{image.offsets[0], 6, 0, SegmentKind::Record},
                                 SegmentInfo{~uint64_t{0} - 8, 5, 0, SegmentKind::Record}}) {
    // Length 6 overruns the 5-byte payload at the end of the image, and the offset near 2^64
    // cannot be read either; both come back as the store's Io error.
    auto r = read_segment_payload(image.store, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().category(), ErrorCategory::Io) << r.error().message();
  }
  // One byte over kMaxSegmentPayload is reported as InvalidCatalogPayload rather than Io, since
  // the length is refused before the store is read.
  auto r = read_segment_payload(image.store, SegmentInfo{image.offsets[0], kMaxSegmentPayload + 1, 0,
                                                         SegmentKind::Record});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FormatVariant::InvalidCatalogPayload));
}

// A store that remembers the largest read asked of it.
class ReadSizeStore final : public ByteStore {
 public:
  explicit ReadSizeStore(std::string bytes) : inner_(std::move(bytes)) {}
  Result<uint64_t> length() const override { return inner_.length(); }
  Status read_at(uint64_t offset, void* dest, size_t n) const override {
    // largest_read is mutable because read_at is const; it keeps the largest n asked for over
    // every read.
    largest_read = std::max(largest_read, n);
    return inner_.read_at(offset, dest, n);
  }
  Status write_at(uint64_t offset, std::string_view data) override { return inner_.write_at(offset, data); }
  Status set_length(uint64_t n) override { return inner_.set_length(n); }
  // sync is not forwarded to the inner store; it only reports success.
  Status sync() override { return ok_status(); }
  mutable size_t largest_read = 0;

 private:
  VecStore inner_;
};

TEST(ReadSegmentPayloadTest, PayloadPastTheEndFailsBeforeItsBufferIsSized) {
  // A stored length of 64 MiB over a store of a few kilobytes: the probe of
  // the payload's last byte fails, so no 64 MiB buffer is made for it.
  ReadSizeStore store(std::string(kLogStart + 100, '\0'));
  auto r = read_segment_payload(store, SegmentInfo{kLogStart, kMaxSegmentPayload, 0, SegmentKind::Anchor});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().category(), ErrorCategory::Io) << r.error().message();
  // Every read made was at most 1 byte, so no buffer of the payload's size was filled.
  EXPECT_EQ(store.largest_read, 1u);
}

TEST(ListSegmentsTest, WalksEveryKindInOrder) {
  LogImage image;
  image.add(SegmentKind::Catalog, "catalog");
  image.add(SegmentKind::TxnBegin, "b");
  image.add(SegmentKind::Record, "");
  image.add(SegmentKind::TxnCommit, "c");
  image.add(SegmentKind::Checkpoint, std::string(100, 'k'));
  image.add(SegmentKind::Anchor, "anchor");

  auto list = list_segments(image.store, kLogStart);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // An empty payload's stored checksum is 0, the CRC-32C of no bytes.
  const std::vector<SegmentInfo> want = {
      {image.offsets[0], 7, crc32c("catalog", 7), SegmentKind::Catalog},
      {image.offsets[1], 1, crc32c("b", 1), SegmentKind::TxnBegin},
      {image.offsets[2], 0, 0, SegmentKind::Record},
      {image.offsets[3], 1, crc32c("c", 1), SegmentKind::TxnCommit},
      {image.offsets[4], 100, crc32c(std::string(100, 'k')), SegmentKind::Checkpoint},
      {image.offsets[5], 6, crc32c("anchor", 6), SegmentKind::Anchor},
  };
  EXPECT_EQ(list.value(), want);
  // end() is offset + 32 + payload length; the last segment ends exactly at the image size, with
  // nothing after it.
  EXPECT_EQ(want.back().end(), image.bytes().size());

  // Starting in the middle, at the end, or past the end.
  auto tail = list_segments(image.store, image.offsets[4]);
  ASSERT_TRUE(tail.ok());
  // Starting at offsets[4] yields only the Checkpoint and Anchor segments.
  EXPECT_EQ(tail->size(), 2u);
  // A start at the image size or at the largest uint64 yields an empty list, not an error.
  for (uint64_t from : {uint64_t{image.bytes().size()}, ~uint64_t{0}}) {
    auto empty = list_segments(image.store, from);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
  VecStore blank;
  // A store with no bytes at all lists nothing from kLogStart either.
  auto none = list_segments(blank, kLogStart);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ListSegmentsTest, DamagedLogsFail) {
  struct Case {
    const char* name;
    std::function<void(LogImage&, std::string&)> damage;  // edits the image bytes
    std::optional<EngineError> want;                      // nullopt: the walk passes
  };
  // Each image holds a record and an index-delta segment before the damage.
  const std::vector<Case> cases = {
      {"last 10 bytes are the start of a header",
       [](LogImage&, std::string& b) { b += framed(SegmentKind::Record, "x").substr(0, 10); },
       EngineError::truncated_segment_header(10, 32)},
      {"last payload runs past the end", [](LogImage&, std::string& b) { b.pop_back(); },
       EngineError::segment_payload_past_eof()},
      {"record payload damaged", [](LogImage& img, std::string& b) { b[img.offsets[0] + 32] ^= 1; },
       EngineError::bad_segment_payload_checksum()},
      {"header damaged in the middle", [](LogImage& img, std::string& b) { b[img.offsets[1]] = 'X'; },
       EngineError::bad_segment_magic({0x58, 0x53, 0x47, 0x30})},
      {"header checksum damaged", [](LogImage& img, std::string& b) { b[img.offsets[1] + 21] ^= 1; },
       EngineError::bad_segment_header_checksum()},
      {"zero filled tail", [](LogImage&, std::string& b) { b += std::string(40, '\0'); },
       EngineError::bad_segment_magic({0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh two-segment image per case, so each damage is the only fault the walk can meet.
    LogImage image;
    image.add(SegmentKind::Record, "row one");
    image.add(SegmentKind::IndexDelta, "delta");
    std::string bytes = image.bytes();
    c.damage(image, bytes);
    VecStore damaged(bytes);
    // Byte 21 lies inside the stored payload checksum field, but the header checksum covers it, so
    // the header error comes first; the 40-byte zero tail is long enough for a header, so it fails
    // on magic rather than as truncated.
    auto r = list_segments(damaged, kLogStart);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), *c.want);
  }
}

TEST(ListSegmentsTest, OnlyCheckpointAndSpillRunPayloadsAreExempt) {
  // Every kind from kMinSegmentKind to kMaxSegmentKind, each followed by a Record so the walk must
  // step past the damaged segment.
  for (uint16_t kind = kMinSegmentKind; kind <= kMaxSegmentKind; ++kind) {
    const auto k = static_cast<SegmentKind>(kind);
    LogImage image;
    image.add(k, "payload bytes");
    image.add(SegmentKind::Record, "after");
    std::string bytes = image.bytes();
    // Flips bit 0x40 of the fourth payload byte; the header stays intact.
    bytes[image.offsets[0] + 32 + 3] ^= 0x40;
    VecStore damaged(bytes);
    auto r = list_segments(damaged, kLogStart);
    // For these two kinds the walk does not compare the payload with its checksum and reports the
    // checksum stored in the header.
    if (k == SegmentKind::Checkpoint || k == SegmentKind::SpillRun) {
      ASSERT_TRUE(r.ok()) << kind;
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ(r->at(0).payload_checksum, crc32c("payload bytes", 13));  // the stored value
    } else {
      ASSERT_FALSE(r.ok()) << kind;
      EXPECT_TRUE(r.error().is(FormatVariant::BadSegmentPayloadChecksum)) << kind;
    }
  }
}

TEST(ListSegmentsTest, MultiChunkPayloadIsChecksummedWhole) {
  // Three full chunks plus a short 123-byte fourth, so the checksum spans several chunk reads.
  std::string payload(3 * kPayloadChecksumChunk + 123, '\0');
  // A pattern that changes with position, so no two chunks hold the same bytes.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  LogImage image;
  image.add(SegmentKind::Record, payload);

  // checksum_payload starts at the payload, 32 bytes after the header, and must match CRC-32C of
  // the whole payload taken at once.
  auto crc = checksum_payload(image.store, image.offsets[0] + 32, payload.size());
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(crc.value(), crc32c(payload));
  auto ok = list_segments(image.store, kLogStart);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->at(0).payload_length, payload.size());

  // A flip in any chunk, including the short last one, is caught.
  for (size_t at : {size_t{0}, kPayloadChecksumChunk - 1, kPayloadChecksumChunk, 2 * kPayloadChecksumChunk + 5,
                    payload.size() - 1}) {
    // The positions hit the first byte, both sides of the first chunk boundary, the third chunk
    // and the last byte of the short one.
    std::string bytes = image.bytes();
    bytes[image.offsets[0] + 32 + at] ^= 0x01;
    VecStore damaged(bytes);
    auto r = list_segments(damaged, kLogStart);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_TRUE(r.error().is(FormatVariant::BadSegmentPayloadChecksum)) << at;
  }

  // One byte past the payload runs off the end of the store: an Io error, not a checksum mismatch.
  auto past = checksum_payload(image.store, image.offsets[0] + 32, payload.size() + 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().category(), ErrorCategory::Io);
}

}  // namespace
}  // namespace quill
