// Feeds arbitrary bytes to the image readers as a whole image: header decode,
// superblock reading and selection, and the strict log walk. On a copy it
// also runs the writers that follow a successful read (a superblock update, a
// format-minor raise) and checks that they leave an image that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/pager.h"

namespace {

using namespace quill;

void require(bool condition) {
  if (!condition) std::abort();
}

void walk_log(const VecStore& store, uint64_t size) {
  auto segments = list_segments(store, kLogStart);
  if (!segments.ok()) return;
  uint64_t expected_offset = kLogStart;
  for (const SegmentInfo& seg : segments.value()) {
    require(seg.offset == expected_offset);
    require(seg.end() <= size);
    expected_offset = seg.end();
    if (seg.kind == SegmentKind::Anchor) {
      auto payload = read_segment_payload(store, seg);
      require(payload.ok());
      (void)decode_anchor_payload(payload.value());
    }
  }
  require(segments->empty() || expected_offset == size);
}

void update_superblock(const std::string& image, const Result<SuperblockSlot>& before) {
  VecStore copy(image);
  auto written = write_anchor_and_superblock(copy, kLogStart, std::nullopt);
  if (!written.ok() || !before.ok()) return;
  // The slot written is never the current one, so the image still reads, and
  // the new slot is current unless the generation has saturated.
  auto after = read_current_superblock(copy);
  require(after.ok());
  if (before->generation != std::numeric_limits<uint64_t>::max()) {
    require(after.value() == written.value());
    require(after->generation == before->generation + 1);
    require(after->anchor_offset == std::max<uint64_t>(image.size(), kLogStart));
  }
}

void raise_minor(const std::string& image) {
  auto header = decode_header(image);
  if (!header.ok()) return;
  VecStore copy(image);
  uint16_t minor = header->minor;
  if (!raise_format_minor(copy, minor, 6).ok()) return;
  require(minor == 6);
  require(copy.bytes().size() == image.size());
  require(copy.bytes().compare(8, std::string::npos, image, 8, std::string::npos) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image(reinterpret_cast<const char*>(data), size);
  const VecStore store(image);

  (void)decode_header(image);
  (void)decode_segment_header(image);
  (void)decode_superblock(image);
  (void)peek_superblock(image);

  const Result<SuperblockSlot> current = read_current_superblock(store);
  walk_log(store, size);
  if (size >= kLogStart) update_superblock(image, current);
  raise_minor(image);
  return 0;
}
