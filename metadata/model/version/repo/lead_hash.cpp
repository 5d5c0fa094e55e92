#include "metadata/model/version/repo/lead_hash.h"

#include "commons/crypto/primitives/cipher.h"
#include "commons/crypto/primitives/encoding.h"

namespace zv::metadata::model::version::repo {

std::string HashLeadPath(std::string_view lead_path) {
  if (lead_path.empty()) return {};
  namespace primitives = commons::crypto::primitives;
  return primitives::HexEncode(primitives::Sha256(lead_path));
}

}  // namespace zv::metadata::model::version::repo
