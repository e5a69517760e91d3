#include "core/store/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/store/file_ops.h"
#include "core/store/lock_file_registry.h"
#include "core/store/reader_lock_file.h"

namespace quill {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// flock(2) with LOCK_NB, retried on interruption; returns 0 or errno.
int try_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string FileStore::lock_file_path(const std::string& database_path) {
  return database_path + ".writer.lock";
}

std::string FileStore::registry_key(const std::string& database_path) {
  return lock_file_path(canonical_path(database_path));
}

FileStore::FileStore(Parts parts)
    : path_(std::move(parts.path)),
      database_file_(std::move(parts.database_file)),
      lock_path_(std::move(parts.lock_path)),
      own_lock_file_(std::move(parts.own_lock_file)),
      cache_(kPageSize, kCachePages) {}

FileStore::~FileStore() {
  // Closing the database file releases its exclusive lock; the registry
  // entry's last reference closes the lock file, releasing that lock; a
  // read-only store's own descriptor releases its shared lock.
  database_file_.reset();
  release_lock_registration();
  own_lock_file_.reset();
}

void FileStore::release_lock_registration() {
  if (!lock_path_) return;
  LockFileRegistry::instance().release(*lock_path_);
  lock_path_.reset();
}

Result<std::unique_ptr<FileStore>> FileStore::open(const std::string& path, bool writable) {
  return writable ? open_writable(path) : open_read_only(path);
}

Result<std::unique_ptr<FileStore>> FileStore::open_writable(const std::string& path) {
  QS_ASSIGN_OR_RETURN(UniqueFd database_file, open_file(path, O_RDWR | O_CREAT));
  // The file exists now, so its canonical path is known.
  std::string key = registry_key(path);
  LockFileRegistry& registry = LockFileRegistry::instance();

  // One writable store per file and process; checked before any lock so the
  // existing writer's locks are left alone.
  if (registry.contains(key)) {
    return EngineError::io(IoKind::AlreadyExists,
                           "writable storage already open for this path in this process: " + path);
  }
  if (try_flock(database_file.get(), LOCK_EX) != 0) {
    return EngineError::io(IoKind::WouldBlock,
                           "database file is locked by another process: " + path);
  }
  {
    auto locked = registry.lock();
    auto& entries = locked.entries();
    const auto found = entries.find(key);
    if (found != entries.end()) {
      // A store of this process that was being dropped still held the entry
      // when we checked; share it.
      if (found->second.references < kU64Max) ++found->second.references;
    } else {
      QS_ASSIGN_OR_RETURN(UniqueFd lock_file, open_file(lock_file_path(path), O_RDWR | O_CREAT));
      if (const int err = try_flock(lock_file.get(), LOCK_EX); err != 0) {
        // A read-only store of another process holds its shared lock.
        if (err == EWOULDBLOCK)
          return EngineError::io(IoKind::WouldBlock, "database file is in use by another process: " +
                                                         render_quoted(path));
        return EngineError::os(err);
      }
      entries[key] = LockFileRegistry::Entry{1, std::move(lock_file)};
    }
  }
  return std::unique_ptr<FileStore>(
      new FileStore(Parts{path, std::move(database_file), std::move(key), UniqueFd()}));
}

Result<std::unique_ptr<FileStore>> FileStore::open_read_only(const std::string& path) {
  QS_ASSIGN_OR_RETURN(UniqueFd database_file, open_file(path, O_RDONLY));
  if (LockFileRegistry::instance().contains(registry_key(path))) {
    // A writer of this process owns the file and keeps other processes out.
    return std::unique_ptr<FileStore>(
        new FileStore(Parts{path, std::move(database_file), std::nullopt, UniqueFd()}));
  }
  // On read-only media there may be no lock file to lock (see reader_lock_file.h).
  QS_ASSIGN_OR_RETURN(UniqueFd lock_file, open_reader_lock_file(lock_file_path(path)));
  if (lock_file.valid() && try_flock(lock_file.get(), LOCK_SH) != 0) {
    return EngineError::io(IoKind::WouldBlock, "database is locked by another process");
  }
  return std::unique_ptr<FileStore>(
      new FileStore(Parts{path, std::move(database_file), std::nullopt, std::move(lock_file)}));
}

Result<std::unique_ptr<FileStore>> FileStore::create_unlocked(const std::string& path,
                                                              Create mode, mode_t permissions) {
  const int flags = O_RDWR | O_CREAT | (mode == Create::Exclusive ? O_EXCL : O_TRUNC);
  QS_ASSIGN_OR_RETURN(UniqueFd file, open_file(path, flags, permissions));
  return std::unique_ptr<FileStore>(
      new FileStore(Parts{path, std::move(file), std::nullopt, UniqueFd()}));
}

EngineError FileStore::replaced_error(const std::string& display_path) {
  return EngineError::io(IoKind::Other,
                         "database file was replaced or removed since it was opened: " +
                             render_quoted(display_path));
}

Status FileStore::check_still_at(const std::string& lookup_path,
                                 const std::string& display_path) const {
  QS_ASSIGN_OR_RETURN(const FileIdentity open_file, identity());
  auto at_path = path_identity(lookup_path);
  if (at_path.ok()) {
    if (*at_path == open_file) return ok_status();
    return replaced_error(display_path);
  }
  if (at_path.error().os_errno() == ENOENT) return replaced_error(display_path);
  return std::move(at_path).error();
}

// ---- The kept length and head ---------------------------------------------------

void FileStore::keep_head_in_memory(uint64_t head_bytes) {
  head_limit_ = head_bytes;
  head_kept_ = true;
  reload_head();
}

void FileStore::reload_head() {
  if (!head_kept_) return;
  head_kept_ = false;
  auto size = file_size(database_file_.get());
  if (!size.ok()) return;
  std::string head(static_cast<size_t>(std::min(*size, head_limit_)), '\0');
  if (!pread_exact(database_file_.get(), 0, head.data(), head.size()).ok()) return;
  kept_length_ = *size;
  head_ = std::move(head);
  head_kept_ = true;
}

void FileStore::note_written(uint64_t offset, std::string_view data) {
  if (!head_kept_ || data.empty()) return;
  const uint64_t end = offset + data.size();  // the write succeeded, so no overflow
  if (end > kept_length_) note_length(end);
  if (offset < head_.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), head_.size() - offset));
    std::memcpy(head_.data() + offset, data.data(), n);
  }
}

void FileStore::note_length(uint64_t new_length) {
  if (!head_kept_) return;
  kept_length_ = new_length;
  // Bytes between the old and the new end read as zeros, in the file too.
  head_.resize(static_cast<size_t>(std::min(new_length, head_limit_)), '\0');
}

Result<uint64_t> FileStore::current_length() const {
  if (head_kept_) return kept_length_;
  return file_size(database_file_.get());
}

// ---- Byte store operations ---------------------------------------------------------

Result<uint64_t> FileStore::length() const { return current_length(); }

Status FileStore::read_at(uint64_t offset, void* dest, size_t n) const {
  if (n > kU64Max - offset) return EngineError::io(IoKind::InvalidInput, "overflow");
  QS_ASSIGN_OR_RETURN(const uint64_t size, current_length());
  const uint64_t end = offset + n;
  if (end > size) return EngineError::io(IoKind::UnexpectedEof, "read past end of store");
  auto* out = static_cast<char*>(dest);
  if (head_kept_ && end <= head_.size()) {
    if (n) std::memcpy(out, head_.data() + offset, n);
    return ok_status();
  }
  if (n >= kDirectReadBytes) return pread_exact(database_file_.get(), offset, out, n);

  const uint64_t page_size = cache_.page_size();
  uint64_t position = offset;
  while (position < end) {
    const uint64_t page_number = position / page_size;
    const size_t from = static_cast<size_t>(position % page_size);
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(page_size - from, end - position));
    QS_TRY(read_within_page(page_number, from, chunk, out, size));
    out += chunk;
    position += chunk;
  }
  return ok_status();
}

Status FileStore::read_within_page(uint64_t page_number, size_t from, size_t n, char* dest,
                                   uint64_t size) const {
  uint64_t miss_generation = 0;
  if (cache_.lookup_and_copy(page_number, from, n, dest, miss_generation)) return ok_status();

  const uint64_t page_size = cache_.page_size();
  if (page_number > kU64Max / page_size) {
    return EngineError::io(IoKind::InvalidInput, "page offset overflow");
  }
  const uint64_t page_offset = page_number * page_size;
  // A store whose length is not kept asks again: the file may have changed
  // since the caller checked the read's end.
  if (!head_kept_) {
    QS_ASSIGN_OR_RETURN(size, file_size(database_file_.get()));
  }
  if (page_offset >= size) return EngineError::io(IoKind::UnexpectedEof, "read past end of store");
  const size_t page_length = static_cast<size_t>(std::min<uint64_t>(page_size, size - page_offset));
  if (from + n > page_length) {
    return EngineError::io(IoKind::UnexpectedEof, "read past end of store");
  }
  std::string page(page_length, '\0');
  QS_TRY(pread_exact(database_file_.get(), page_offset, page.data(), page_length));
  std::memcpy(dest, page.data() + from, n);
  cache_.insert(page_number, std::move(page), miss_generation);
  return ok_status();
}

Status FileStore::write_at(uint64_t offset, std::string_view data) {
  Status written = pwrite_all(database_file_.get(), offset, data);
  // Pages are dropped even after a failed write: part of the bytes may have
  // reached the file, and the cache must never show older bytes than it.
  if (!data.empty()) {
    const uint64_t page_size = cache_.page_size();
    const uint64_t last_byte =
        data.size() - 1 > kU64Max - offset ? kU64Max : offset + (data.size() - 1);
    cache_.invalidate_pages(offset / page_size, last_byte / page_size);
  }
  if (written.ok()) {
    note_written(offset, data);
  } else {
    reload_head();
  }
  return written;
}

Status FileStore::set_length(uint64_t new_length) {
  Status truncated = truncate_fd(database_file_.get(), new_length);
  cache_.invalidate_from_length(new_length);
  if (truncated.ok()) {
    note_length(new_length);
  } else {
    reload_head();
  }
  return truncated;
}

Status FileStore::sync() { return fsync_fd(database_file_.get()); }

namespace {

// A read-only shared mapping of a file's first `length` bytes.
class MappedImage final : public ByteImage {
 public:
  MappedImage(void* address, size_t length) : address_(address), length_(length) {}
  ~MappedImage() override { ::munmap(address_, length_); }
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;

  std::string_view bytes() const override {
    return {static_cast<const char*>(address_), length_};
  }

 private:
  void* address_;
  size_t length_;
};

}  // namespace

std::unique_ptr<ByteImage> FileStore::map_whole() const {
  auto size = current_length();
  if (!size.ok() || *size == 0) return nullptr;
  const size_t length = static_cast<size_t>(*size);
  // Shared, so the mapping shows what the store writes later; populated at
  // once, since the reader walks all of it.
  void* address =
      ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, database_file_.get(), 0);
  if (address == MAP_FAILED) return nullptr;
  return std::make_unique<MappedImage>(address, length);
}

}  // namespace quill
