// Text checks and message templates shared by the readers and the writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovm {

// Strict UTF-8, as Python's bytes.decode("utf-8") accepts it: no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// A template with its first "%s" (or "%d") replaced by `arg`, as Python's `%` does.
std::string format_message(std::string_view tmpl, std::string_view arg);

// Integers as a bracketed list, "[1, 224, 224, 3]" (or "[1,224,224,3]" with
// the separator ",").
std::string int_list_text(const std::vector<int64_t>& values, std::string_view separator = ", ");

// A name from a model (a layer, node, tensor or operator) as messages show it:
// whole up to kShownNameChars characters, else its first kShownNameHead and last
// kShownNameTail characters around "...", characters counted as UTF-8 code
// points. A model may name a node with a whole file's worth of text, and a
// message must stay one readable line; names in the written file are never cut.
// The Python package cuts names in its messages by the same rule.
inline constexpr size_t kShownNameChars = 256;
inline constexpr size_t kShownNameHead = 160;
inline constexpr size_t kShownNameTail = 80;
std::string shown_name(std::string_view name);

// Items as a sentence lists them: "a", "a and b", "a, b and c".
std::string and_list_text(const std::vector<std::string>& items);

}  // namespace ovm
