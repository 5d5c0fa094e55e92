#include "platform/jws/base64.h"

#include "platform/encoding/base64.h"

namespace zv::platform::jws {
namespace {

using encoding::Base64Alphabet;
using encoding::Base64Scheme;

// Compact tokens carry no padding and no line breaks; keys and certificates
// come padded and possibly wrapped.
constexpr Base64Scheme kCompact{Base64Alphabet::kUrl, /*padded=*/false, /*skip_line_breaks=*/false};
constexpr Base64Scheme kStd{Base64Alphabet::kStd, /*padded=*/true, /*skip_line_breaks=*/true};

}  // namespace

std::string Base64UrlEncode(std::string_view data) { return encoding::Base64Encode(data, kCompact); }
Result<std::string> Base64UrlDecode(std::string_view text) { return encoding::Base64Decode(text, kCompact); }
std::string Base64StdEncode(std::string_view data) { return encoding::Base64Encode(data, kStd); }
Result<std::string> Base64StdDecode(std::string_view text) { return encoding::Base64Decode(text, kStd); }

}  // namespace zv::platform::jws
