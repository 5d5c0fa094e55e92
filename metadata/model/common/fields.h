// Setting a model's fields by name from another model of its kind: the
// write-priority step that keeps guarded fields at their stored values.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metadata/util/collections/collections.h"
#include "platform/context/context.h"
#include "platform/format/format.h"

namespace zv::metadata::model::common {

// Where SetFields reports a name it skips: a context, a format and its
// arguments.
using LogFunc = std::function<void(const zv::Context&, std::string_view, zv::format::Args)>;

// The field names of a declaration, less the internal ones.
inline std::vector<std::string> FieldNames(std::span<const util::collections::FieldInfo> fields) {
  return util::collections::ExtractColumns(fields);
}

// For each name in order: a name not in `refs` goes to `unsupported`, a
// field whose kind `Settable::kCan` refuses goes to `refused`, the others
// take the value of `vals` (lists and records shared). Refs is a variant of
// pointers, Vals the variant of the pointed-to types.
template <class Settable, class Refs, class Vals, class U, class R>
void SetByName(const std::vector<std::string>& names, const std::map<std::string, Refs>& refs,
               const std::map<std::string, Vals>& vals, U unsupported, R refused) {
  for (const auto& name : names) {
    auto ref = refs.find(name);
    if (ref == refs.end()) {
      unsupported(name);
      continue;
    }
    const auto& val = vals.at(name);
    std::visit(
        [&](auto* field) {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (Settable::template kCan<T>) {
            *field = std::get<T>(val);
          } else {
            refused(name);
          }
        },
        ref->second);
  }
}

}  // namespace zv::metadata::model::common
