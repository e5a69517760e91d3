// Comparing a collection's current schema with a proposed one: safe, needs
// a migration (backfill or index rebuild), or breaking.
#pragma once

#include <vector>

#include "core/catalog/catalog.h"
#include "core/db/mod.h"

namespace quill {

SchemaPlan compare_schemas(const SchemaVersion& current, const std::vector<FieldDef>& fields,
                           const std::vector<IndexDef>& indexes);

// A field path as a bracketed list of quoted segments: ["address", "city"].
std::string render_path_list(const FieldPath& path);

}  // namespace quill
