// Thin, error-as-value wrappers over the POSIX file calls the stores use.
//
// Every wrapper retries a call interrupted by a signal (EINTR) and reports
// any other operating-system failure as `EngineError::os(errno)`. Positional
// reads and writes continue after short transfers until the whole buffer is
// done.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quill {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; `mode` applies when O_CREAT is given.
Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0666);

// Which file a descriptor or a path refers to: two names, or a name and an
// open descriptor, refer to the same file when their identities are equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
Result<FileIdentity> file_identity(int fd);
// Follows symbolic links; a missing file fails with ENOENT.
Result<FileIdentity> path_identity(const std::string& path);

// The file's current size as reported by fstat(2).
Result<uint64_t> file_size(int fd);

// Reads exactly `n` bytes at `offset`. A read that returns 0 bytes before the
// buffer is full fails with UnexpectedEof "failed to fill whole buffer".
Status pread_exact(int fd, uint64_t offset, void* dest, size_t n);

// Writes all of `data` at `offset`. A write that accepts 0 bytes fails with
// WriteZero "failed to write whole buffer". On failure part of the data may
// have been written.
Status pwrite_all(int fd, uint64_t offset, std::string_view data);

// Writes all of `data` at the descriptor's current position.
Status write_all(int fd, std::string_view data);

// fsync(2), retried on interruption.
Status fsync_fd(int fd);

// ftruncate(2), retried on interruption.
Status truncate_fd(int fd, uint64_t length);

}  // namespace quill
