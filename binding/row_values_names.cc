/*
 * Drops every Python string the member name cache holds, from both its position slots and its name
 * lookup.
 */
#include "binding/row_values_names.h"

namespace quill::py {

void MemberNameCache::release() {
  for (Slot& slot : slots_) Py_CLEAR(slot.text);
  slots_.clear();
  for (auto& [name, text] : by_name_) Py_DECREF(text);
  by_name_.clear();
}

}  // namespace quill::py
