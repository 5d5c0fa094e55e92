#include "metadata/model/config.h"

namespace zv::metadata::model {

std::string ConfigDatabase::String() const { return ToSafeString(Url, Type); }

}  // namespace zv::metadata::model
