// Unicode white space: the code points with the White_Space property.
//
// Names that people type (index names, collection names) are compared after
// removing leading and trailing white space, and "white space" means every
// White_Space code point, not only ASCII: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
#pragma once

#include <string_view>

namespace quill {

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// `text` without its leading and trailing White_Space code points. The
// result is a view into `text`. Bytes that are not well-formed UTF-8 are
// never taken for white space and stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quill
