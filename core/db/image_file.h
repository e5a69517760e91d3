// Database images written to files whole: a new database file, and the
// fresh images of compaction.
#pragma once

#include <string>

#include "core/result.h"

namespace quill {

// Writes `image` into a new file at `temp_path` (created exclusively, owner
// only) and syncs it. A file this call created but could not complete is
// removed; a file that already existed is left alone.
Status write_image_file(const std::string& temp_path, const std::string& image);

// Creates the database file `path` holding a new, empty image when nothing
// exists at `path`. The image is written whole into a temporary file and
// then given the name `path`, so a process killed at any moment leaves at
// `path` either nothing or a complete empty database, never a part of one.
// Something already at `path` (or put there meanwhile by another process)
// is left alone for the open to read.
Status create_database_file_if_missing(const std::string& path);

// Removes the temporary files that creations of `path` killed part-way left
// beside it (those of processes that no longer run), then syncs the
// directory if it removed any. Errors are ignored.
void remove_abandoned_creation_files(const std::string& path);

}  // namespace quill
