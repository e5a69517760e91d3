/*
 * Writes whole database images to disk. A new file is created exclusively, filled, cut to the
 * image's length and synced, and it is removed again if any step fails. Creation builds an empty
 * image in memory and passes write_image_file to the atomic-create helper as the writer of its
 * temporary file.
 */
#include "core/db/image_file.h"

#include <memory>

#include "core/pager.h"
#include "core/store/file_ops.h"
#include "core/store/file_store.h"

namespace quill {

Status write_image_file(const std::string& temp_path, const std::string& image) {
  QS_ASSIGN_OR_RETURN(std::unique_ptr<FileStore> file,
                      FileStore::create_unlocked(temp_path, FileStore::Create::Exclusive,
                                                 kTemporaryFilePermissions));
  Status written = file->write_at(0, image);
  if (written.ok()) written = file->set_length(image.size());
  if (written.ok()) written = file->sync();
  if (!written.ok()) {
    // The store is released before its file is removed.
    file.reset();
    (void)real_file_system().remove_file(temp_path);
  }
  return written;
}

Status create_database_file_if_missing(const std::string& path) {
  FileSystemOps& fs = real_file_system();
  if (fs.exists(path)) return ok_status();
  VecStore image;
  QS_TRY(initialize_empty_image(image));
  QS_TRY(create_file_atomically(path, [&](const std::string& temp) {
    return write_image_file(temp, image.bytes());
  }));
  return ok_status();
}

void remove_abandoned_creation_files(const std::string& path) {
  bool removed = false;
  for (const std::string& leftover : abandoned_leftovers(path, ReplaceTag::Create))
    removed |= real_file_system().remove_file(leftover).ok();
  // The directory is synced only when at least one removal succeeded.
  if (removed) sync_directory_of(path);
}

}  // namespace quill
