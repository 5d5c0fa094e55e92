// A bound on the nesting of JSON text, checked before a parser sees it:
// recursive parsers and writers run out of stack on deeply nested input.
#pragma once

#include <cstddef>
#include <string_view>

namespace zv::encoding {

// Whether no array or object in `text` lies deeper than `max_depth` levels
// (the outermost value is level 1). Brackets inside strings do not count.
// Scans the text once; says nothing else about its validity.
bool JsonNestingWithin(std::string_view text, std::size_t max_depth);

}  // namespace zv::encoding
