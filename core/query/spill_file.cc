#include "core/query/spill_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace quill {

namespace {

EngineError unavailable() { return EngineError::query("spill store unavailable"); }

// Creates and unlinks a fresh file in `directory`; an invalid descriptor
// when that fails.
UniqueFd create_unlinked(const SpillOptions& options) {
  std::string directory = options.directory;
  if (directory.empty()) {
    std::error_code error;
    directory = std::filesystem::temp_directory_path(error).string();
    if (error) return UniqueFd();
  }
  // mkostemp creates the file exclusively with mode 0600.
  std::string pattern = directory + "/quillstore-spill-XXXXXX";
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return UniqueFd();
  if (::unlink(pattern.c_str()) != 0) return UniqueFd();  // closes it
  return fd;
}

}  // namespace

Result<uint64_t> DescriptorStore::length() const { return file_size(fd_.get()); }

Status DescriptorStore::read_at(uint64_t offset, void* dest, size_t n) const {
  return pread_exact(fd_.get(), offset, dest, n);
}

Status DescriptorStore::write_at(uint64_t offset, std::string_view data) {
  return pwrite_all(fd_.get(), offset, data);
}

Status DescriptorStore::set_length(uint64_t new_length) { return truncate_fd(fd_.get(), new_length); }

Status DescriptorStore::sync() { return fsync_fd(fd_.get()); }

SpillStore SpillStore::create(const SpillOptions& options) {
  UniqueFd fd = create_unlinked(options);
  if (!fd.valid()) return SpillStore();
  return SpillStore(std::make_unique<DescriptorStore>(std::move(fd)));
}

Result<SpillRun> SpillStore::append_run(std::string_view payload) {
  if (!store_) return unavailable();
  QS_TRY(check_segment_payload_length(payload.size()));
  const std::string header = encode_segment_header(SegmentKind::SpillRun, payload);
  QS_TRY(store_->write_at(end_, header));
  QS_TRY(store_->write_at(end_ + kSegmentHeaderSize, payload));
  const SpillRun run{end_, payload.size()};
  end_ += kSegmentHeaderSize + payload.size();
  return run;
}

Result<SpillRunReader> SpillStore::open_run(const SpillRun& run) const {
  if (!store_) return unavailable();
  QS_ASSIGN_OR_RETURN(SegmentInfo segment, read_segment_header(*store_, run.offset));
  if (segment.kind != SegmentKind::SpillRun || segment.payload_length != run.payload_length)
    return EngineError::query("external sort spill segment truncated");
  // The run came back from a file on disk: check its bytes before the merge
  // trusts their order. The file was written moments ago, so this reads it
  // from the page cache.
  QS_ASSIGN_OR_RETURN(const uint32_t crc, checksum_payload(*store_, segment.payload_offset(),
                                                           segment.payload_length));
  if (crc != segment.payload_checksum) return EngineError::bad_segment_payload_checksum();
  return SpillRunReader(*store_, segment.payload_offset(), segment.payload_length);
}

}  // namespace quill
