// A model's collection in the catalog: registered when absent, else checked.
//
// An existing collection accepts a model when the primary fields agree,
// every model field is declared by the catalog with the same path and type
// (through optional and list layers, object members and enum variants), and
// the indexes agree: all of them, as a set, when the model declares all the
// catalog's fields; each index the model declares, when it declares a subset.
#pragma once

#include <string>
#include <vector>

#include "binding/shared_handle.h"
#include "core/record/field_type.h"

namespace quill::py {

// The first disagreement between a model and a collection's catalog entry,
// as the engine error to raise; nothing when they agree.
std::optional<EngineError> model_catalog_mismatch(const CollectionInfo& info,
                                                  const std::string& primary_field,
                                                  const std::vector<FieldDef>& fields,
                                                  const std::vector<IndexDef>& indexes);

// Registers the collection `name` with the model's definitions when the
// catalog has no such collection, else checks the model against it. False
// with a Python exception set on failure.
[[nodiscard]] bool ensure_model_collection(SharedHandle& handle, const std::string& name,
                                           const std::string& primary_field,
                                           const std::vector<FieldDef>& fields,
                                           const std::vector<IndexDef>& indexes);

}  // namespace quill::py
