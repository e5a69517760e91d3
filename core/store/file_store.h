// `FileStore`: a byte store on a database file.
//
// Reads go through a page cache (page_cache.h) of 16 KiB pages, at most 512
// of them; writes go straight to the file and then drop the cached pages they
// touched, so the file is the only copy of written data. The store also owns
// the file locks that keep processes apart:
//
//   writable store   exclusive flock on the database file, and (through the
//                    process-wide LockFileRegistry) an exclusive flock on
//                    "<path>.writer.lock"
//   read-only store  a shared flock on "<path>.writer.lock", unless a writer
//                    of this same process owns the path, in which case none,
//                    or the lock file can be neither created nor opened
//                    (read-only media, see reader_lock_file.h)
//
// So a writer and a reader in different processes exclude each other,
// readers share, and a reader in the writer's own process takes no lock. The
// locks are advisory. Dropping the store closes the file and releases them.
//
// The only writer of a file may tell its store so (`keep_head_in_memory`):
// the store then keeps the file's length and its first bytes (the image's
// header and superblock slots) in memory, changed only by its own writes, so
// that a commit asks the operating system for neither.
//
// Reads of at least kDirectReadBytes go to the file in one read and leave
// the cache alone: a checkpoint loaded at open is read whole, not page by
// page, and does not push the pages other reads use out of the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/page_cache.h"
#include "core/result.h"
#include "core/storage.h"
#include "core/util/posix_io.h"

namespace quill {

class FileStore final : public ByteStore {
 public:
  static constexpr size_t kPageSize = 16384;
  static constexpr size_t kCachePages = 512;
  static constexpr size_t kDirectReadBytes = 16 * kPageSize;

  // Opens the database file at `path` with the locks described above. A
  // writable open creates the file if missing; a read-only open needs it.
  static Result<std::unique_ptr<FileStore>> open(const std::string& path, bool writable);

  // Opens `path` for reading and writing without taking any lock, creating
  // it (with `permissions` before the umask): exclusively (failing if it
  // exists) or truncated to length 0. Used for files the engine writes a
  // fresh image into (compaction targets).
  enum class Create { Exclusive, Truncate };
  static Result<std::unique_ptr<FileStore>> create_unlocked(const std::string& path, Create mode,
                                                            mode_t permissions = 0666);

  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  Result<uint64_t> length() const override;
  Status read_at(uint64_t offset, void* dest, size_t n) const override;
  Status write_at(uint64_t offset, std::string_view data) override;
  Status set_length(uint64_t new_length) override;
  Status sync() override;
  void keep_head_in_memory(uint64_t head_bytes) override;
  std::unique_ptr<ByteImage> map_whole() const override;

  // The database path as it was given to `open`.
  const std::string& path() const { return path_; }
  // The identity of the open file (which may no longer be the file at the path).
  Result<FileIdentity> identity() const { return file_identity(database_file_.get()); }

  // Fails when `lookup_path` no longer names the open file: another program
  // renamed a file over it or removed it, and writes through this store
  // would reach a file nobody will open again. Io Other "database file was
  // replaced or removed since it was opened: " + the quoted `display_path`.
  Status check_still_at(const std::string& lookup_path, const std::string& display_path) const;
  static EngineError replaced_error(const std::string& display_path);

  // Gives up this store's reference in the LockFileRegistry now instead of at
  // drop, so that the same path can be opened writable again in this process
  // (compaction in place reopens the file it has just replaced). Does nothing
  // for a store without a registration, or when called twice.
  void release_lock_registration();

  // Observers for tests and diagnostics.
  const PageCache& page_cache() const { return cache_; }
  bool holds_registry_entry() const { return lock_path_.has_value(); }
  bool holds_own_lock_file() const { return own_lock_file_.valid(); }

  // The path of the lock file guarding `database_path`.
  static std::string lock_file_path(const std::string& database_path);
  // The store's key in the LockFileRegistry: the lock-file path of the
  // canonical database path, so that "db", "./db" and an absolute spelling of
  // one file share one entry.
  static std::string registry_key(const std::string& database_path);

 private:
  struct Parts {
    std::string path;
    UniqueFd database_file;
    std::optional<std::string> lock_path;
    UniqueFd own_lock_file;
  };
  explicit FileStore(Parts parts);

  static Result<std::unique_ptr<FileStore>> open_writable(const std::string& path);
  static Result<std::unique_ptr<FileStore>> open_read_only(const std::string& path);

  // Copies bytes [from, from + n) of page `page_number` into `dest`, from the
  // cache or else from the file (then caching the page). `size` is the
  // file's length as the caller knows it.
  Status read_within_page(uint64_t page_number, size_t from, size_t n, char* dest,
                          uint64_t size) const;
  // The file's length: the kept one, or else the operating system's.
  Result<uint64_t> current_length() const;
  // Reads the file's length and head again after a change that failed part
  // way; stops keeping them when that fails too.
  void reload_head();
  // Brings the kept length and head up to date after `n` bytes were written
  // at `offset`, or after the file was cut or extended to `new_length`.
  void note_written(uint64_t offset, std::string_view data);
  void note_length(uint64_t new_length);

  std::string path_;
  UniqueFd database_file_;
  // Present only for a writable store: its key in the LockFileRegistry.
  std::optional<std::string> lock_path_;
  // A read-only store's shared lock on the lock file; invalid otherwise.
  UniqueFd own_lock_file_;
  mutable PageCache cache_;

  // Kept by the file's only writer (see keep_head_in_memory): its length and
  // bytes [0, min(length, head_limit_)). Changed only by the store's own
  // writes, which the caller never runs beside reads.
  bool head_kept_ = false;
  uint64_t head_limit_ = 0;
  uint64_t kept_length_ = 0;
  std::string head_;
};

}  // namespace quill
