// The one sink for progress, statistics and "WARNING:" lines. Under Python the
// bindings point it at sys.stdout (and sys.stdin for the interactive dump), so the
// text interleaves with Python's own output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovm::console {

using WriteFn = std::function<void(std::string_view)>;
using ReadLineFn = std::function<std::optional<std::string>()>;

// Writes text as it stands (no line break added).
void write(std::string_view text);
// Writes text followed by one line break, like Python's print.
void print(std::string_view line);
// One line from standard input without its line break; nullopt at end of input.
std::optional<std::string> read_line();

void set_writer(WriteFn fn);
void set_reader(ReadLineFn fn);

}  // namespace ovm::console
