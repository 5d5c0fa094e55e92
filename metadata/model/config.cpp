#include "metadata/model/config.h"

namespace zv::metadata::services::models {

std::string ConfigDatabase::String() const { return ToSafeString(Url, Type); }

}  // namespace zv::metadata::services::models
