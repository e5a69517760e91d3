// Opening the lock file on which a read-only store takes its shared lock.
//
// A read-only database may live where nothing can be created: on a
// read-only file system, or in a directory the user may not write. The
// lock file is opened for reading and writing (created when missing) where
// that is allowed; else an existing lock file is opened read-only, which is
// enough for a shared flock; else, when it cannot be opened at all, the
// store goes without it. No writer of this user can create the lock file
// there either, and no writer of any user can write to a read-only file
// system (the README says what this leaves open).
#pragma once

#include <functional>
#include <string>

#include "core/result.h"
#include "core/util/posix_io.h"

namespace quill {

// open(2) as the stores call it: path and flags (a created file gets 0666
// before the umask).
using OpenFileCall = std::function<Result<UniqueFd>(const std::string& path, int flags)>;

// The descriptor to take the shared lock on, or an invalid descriptor when
// the lock file can be neither created nor opened because of the file's or
// the directory's permissions or a read-only file system. Other failures
// (too many open files, an I/O error) are returned.
Result<UniqueFd> open_reader_lock_file(const std::string& lock_path, const OpenFileCall& open);

// The same with the real open(2).
Result<UniqueFd> open_reader_lock_file(const std::string& lock_path);

}  // namespace quill
