// Text checks shared by the readers: model names cross into Python as str.
#pragma once

#include <string_view>

namespace ovm {

// Strict UTF-8, as Python's bytes.decode("utf-8") accepts it: no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace ovm
