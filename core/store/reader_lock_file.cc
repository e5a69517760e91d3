/*
 * Opens the lock file read-write (created if missing), then read-only, then returns an empty
 * descriptor when permissions or a read-only file system refuse both. The injected open call lets
 * tests choose each errno.
 */
#include "core/store/reader_lock_file.h"

#include <fcntl.h>

#include <cerrno>

namespace quill {

namespace {

// Failures that say "not allowed here" rather than "something went wrong".
bool refused_by_permissions(const EngineError& error) {
  // Only OS errors carry an errno to check; an error of any other category counts as a real
  // failure.
  if (error.category() != ErrorCategory::Io || error.io_kind() != IoKind::Os) return false;
  const int e = error.os_errno();
  return e == EACCES || e == EPERM || e == EROFS;
}

}  // namespace

Result<UniqueFd> open_reader_lock_file(const std::string& lock_path, const OpenFileCall& open) {
  auto writable = open(lock_path, O_RDWR | O_CREAT);
  // Any failure other than a refusal, such as EMFILE, is returned at once with no read-only try.
  if (writable.ok() || !refused_by_permissions(writable.error())) return writable;
  auto existing = open(lock_path, O_RDONLY);
  if (existing.ok()) return existing;
  const EngineError& error = existing.error();
  // A lock file that is missing (ENOENT) and cannot be created is treated like a refusal, so the
  // caller goes without a lock.
  if (refused_by_permissions(error) ||
      (error.category() == ErrorCategory::Io && error.os_errno() == ENOENT))
    return UniqueFd();
  return existing;
}

Result<UniqueFd> open_reader_lock_file(const std::string& lock_path) {
  return open_reader_lock_file(lock_path, [](const std::string& path, int flags) {
    return open_file(path, flags);
  });
}

}  // namespace quill
