#include "event/features/handlers/webhook/float_text.h"

#include <cmath>

#include "platform/format/format.h"

namespace zv::event::features::handlers::webhook {

// The parser refuses literals past the double's range, so a non-finite
// value only comes from elsewhere.
std::string FloatText(double v) {
  if (!std::isfinite(v)) return "null";
  const double abs = std::fabs(v);
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) return zv::format::FormatFloat(v, 'f', -1);
  std::string text = zv::format::FormatFloat(v, 'e', -1);
  // "e-07" reads "e-7".
  const std::size_t n = text.size();
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  return text;
}

}  // namespace zv::event::features::handlers::webhook
