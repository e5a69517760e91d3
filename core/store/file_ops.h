// Whole-file operations: atomic replacement through a temporary file and a
// backup, directory sync, and small read/write/copy helpers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quill {

// Opens the parent directory of `path`, syncs it and closes it, so that a
// rename or creation inside it is durable. Every error is ignored. A bare
// file name syncs the current directory; a path without a parent ("/", "")
// does nothing.
void sync_directory_of(const std::string& path);

// Opens `path`, syncs it and closes it.
Status sync_file(const std::string& path);

// The path resolved to an absolute path without symbolic links, or the path
// as given when it cannot be resolved (for example when it does not exist).
std::string canonical_path(const std::string& path);

// Reads the whole file.
Result<std::string> read_whole_file(const std::string& path);

// Creates or truncates `path` (permissions 0666 before the umask) and writes
// `bytes` into it. Does not sync.
Status write_whole_file(const std::string& path, std::string_view bytes);

// Copies `src` byte for byte to `dst`, creating it (with `permissions`
// before the umask) or truncating it.
Status copy_file(const std::string& src, const std::string& dst, mode_t permissions = 0666);

// The permissions a temporary file is created with until it takes the
// permissions of the file it replaces: owner only.
inline constexpr mode_t kTemporaryFilePermissions = 0600;

// The file operations `replace_file_atomically` performs, behind an interface
// so that tests can make a chosen step fail.
class FileSystemOps {
 public:
  virtual ~FileSystemOps() = default;
  virtual bool exists(const std::string& path);
  virtual Status rename(const std::string& from, const std::string& to);
  virtual Status link(const std::string& from, const std::string& to);
  virtual Status remove_file(const std::string& path);
};

// The real file system.
FileSystemOps& real_file_system();

// Why a file is replaced or created; the text ("restore", "compact",
// "create") names the temporary and backup files.
enum class ReplaceTag { Restore, Compact, Create };
std::string_view replace_tag_text(ReplaceTag tag);

// Produces the new content at the temporary path it is given.
using ProduceTempFile = std::function<Status(const std::string& temp_path)>;

// Replaces the file `dest_path` with new content so that `dest_path` always
// names either the old or the complete new file:
//
//   1. the parent directory P of dest_path ("no parent" when it has none);
//   2. the process id and the wall clock in nanoseconds since the epoch;
//   3. name N = dest_path's file name if valid UTF-8, else "db.quillstore";
//   4. temp = P/N.<tag>.<pid>.<nanos>.tmp, backup = P/N.<tag>.<pid>.<nanos>.bak;
//   5. `produce_temp(temp)`; its error is returned (temp may be left behind);
//      producers create temp owner-only (kTemporaryFilePermissions);
//   6. Restore only: sync the temporary file (errors ignored);
//      then temp takes the permission bits of dest_path, and its owner and
//      group where the process may set them (a new file: 0666 less the
//      umask), so a replacement never widens access; an error removes temp
//      and is returned;
//   7. if dest_path exists: remove an old backup (ignored) and make the
//      backup a second name (hard link) of dest_path, so that dest_path is
//      never missing, even after a crash between this step and the next; on
//      a file system without hard links, rename dest_path to the backup
//      instead. An error is returned (temp left behind);
//   8. rename temp to dest_path, which replaces it in one step;
//   9. on success: sync the directory, remove the backup (both ignored);
//  10. on failure: remove temp, and the backup if dest_path still holds the
//      old file, else rename the backup back (all ignored), and return the
//      rename error.
Status replace_file_atomically(const std::string& dest_path, ReplaceTag tag,
                               const ProduceTempFile& produce_temp,
                               FileSystemOps& fs = real_file_system());

// Creates `dest_path` with new content so that `dest_path` names either
// nothing or the complete file, whatever moment the process dies at:
//
//   1. temp = P/N.create.<pid>.<nanos>.tmp, named as in
//      replace_file_atomically; a path without a file name ("/", "")
//      creates nothing and returns false, for the caller's own open to refuse;
//   2. `produce_temp(temp)`, which creates temp owner-only and syncs it; its
//      error is returned (temp removed);
//   3. temp takes the mode a newly created file gets (0666 less the umask);
//   4. temp gets the second name dest_path (a hard link, which fails when
//      dest_path exists, so a file another process created meanwhile is
//      never replaced); on a file system without hard links, temp is renamed
//      to dest_path unless dest_path exists;
//   5. temp's own name is removed and the directory synced.
// Returns true when this call created dest_path, false when dest_path
// existed at step 4 (left as it was). Other errors remove temp and are
// returned. A process killed between steps 2 and 5 leaves temp behind:
// `abandoned_leftovers` finds it.
Result<bool> create_file_atomically(const std::string& dest_path,
                                    const ProduceTempFile& produce_temp,
                                    FileSystemOps& fs = real_file_system());

// The paths of the temporary and backup files that interrupted replacements
// of `dest_path` with `tag` left in its directory: "<N>.<tag>.<pid>.<nanos>"
// + ".tmp" or ".bak", any pid and time. None when dest_path's file name is
// not usable (the fallback name "db.quillstore" is shared by every such file
// of the directory) or the directory cannot be read.
std::vector<std::string> replacement_leftovers(const std::string& dest_path, ReplaceTag tag);

// The leftovers among those whose process (the pid in their name) no longer
// runs, so that no replacement or creation in progress is among them.
std::vector<std::string> abandoned_leftovers(const std::string& dest_path, ReplaceTag tag);

}  // namespace quill
