/*
 * Wraps the POSIX file calls in functions that return a Status or Result instead of setting errno.
 * A call interrupted by a signal is retried, and any other failure becomes EngineError::os(errno).
 * The positional read and write loops keep going after short transfers. Offsets arrive as uint64_t
 * and are checked against the largest off_t before any conversion. UniqueFd owns the descriptors
 * that open_file hands out.
 */
#include "core/util/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace quill {

namespace {

// This is the largest off_t, whatever width that type has on the build platform, held as uint64_t
// so it can be compared with caller offsets.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// The kernel rejects offsets past the signed file-offset range with EINVAL;
// checking first keeps the conversion to off_t well defined.
bool offset_in_range(uint64_t offset, size_t n) {
  // Writing the test as a subtraction keeps offset + n from wrapping. The left test runs first so
  // the subtraction cannot underflow. For example, offset == kMaxOffset with n == 1 gives 0 < 1,
  // so the call is refused.
  return offset <= kMaxOffset && n <= kMaxOffset - offset;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // the descriptor is gone even when close reports EINTR
  fd_ = fd;
}

Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is always added, so a descriptor from here is not inherited across exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return EngineError::os(errno);
  }
}

Result<FileIdentity> file_identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return EngineError::os(errno);
  // Both fields are widened to uint64_t, so FileIdentity has the same shape whatever widths dev_t
  // and ino_t have.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileIdentity> path_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return EngineError::os(errno);
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return EngineError::os(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status pread_exact(int fd, uint64_t offset, void* dest, size_t n) {
  // The whole range is checked once up front. Every offset the loop reaches later stays within it.
  if (!offset_in_range(offset, n)) return EngineError::os(EINVAL);
  auto* out = static_cast<char*>(dest);
  while (n > 0) {
    // pread leaves the file position alone, so each pass passes the advanced offset itself. For
    // example, if n == 100 and 60 bytes arrive, the next call asks for 40 bytes at offset + 60.
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return EngineError::os(errno);
    }
    // A return of 0 while bytes are still wanted means end of file. Without this check the loop
    // would spin forever.
    if (got == 0) return EngineError::io(IoKind::UnexpectedEof, "failed to fill whole buffer");
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return ok_status();
}

Status pwrite_all(int fd, uint64_t offset, std::string_view data) {
  if (!offset_in_range(offset, data.size())) return EngineError::os(EINVAL);
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return EngineError::os(errno);
    }
    // Zero bytes accepted would otherwise loop forever, since neither the view nor the offset
    // would move.
    if (put == 0) return EngineError::io(IoKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return ok_status();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // The kernel advances the descriptor's own position, so only the view shrinks and no offset
    // check is needed.
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return EngineError::os(errno);
    }
    if (put == 0) return EngineError::io(IoKind::WriteZero, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(put));
  }
  return ok_status();
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return EngineError::os(errno);
  }
  return ok_status();
}

Status truncate_fd(int fd, uint64_t length) {
  // Lengths beyond off_t are refused as EINVAL before the cast could change their value.
  if (length > kMaxOffset) return EngineError::os(EINVAL);
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return EngineError::os(errno);
  }
  return ok_status();
}

}  // namespace quill
