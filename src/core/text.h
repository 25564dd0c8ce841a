// Text checks and message templates shared by the readers and the writer.
#pragma once

#include <string>
#include <string_view>

namespace ovm {

// Strict UTF-8, as Python's bytes.decode("utf-8") accepts it: no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// A template with its first "%s" (or "%d") replaced by `arg`, as Python's `%` does.
std::string format_message(std::string_view tmpl, std::string_view arg);

}  // namespace ovm
