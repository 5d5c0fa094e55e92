// The text of a JSON number read as a double, as webhook bodies carry it:
// the fewest digits that read back as the same double, plain from 1e-6 up
// to below 1e21 and with an exponent outside ("1e-7", not "1e-07";
// "1e+21"). nlohmann's writer keeps a trailing ".0" and two exponent
// digits, which receivers compare by their bytes would see as a change.
//
// A pure function; safe from any thread.
#pragma once

#include <string>

namespace zv::event::features::handlers::webhook {

// `v` so written; an infinity or NaN is "null", as the document writer puts it.
std::string FloatText(double v);

}  // namespace zv::event::features::handlers::webhook
