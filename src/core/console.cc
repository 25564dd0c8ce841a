/*
 * Sends text and reads lines through two replaceable function objects, each held in a
 * function-local static that starts out on stdout or stdin until a setter swaps it.
 */
#include "core/console.h"

#include <cstdio>
#include <iostream>

namespace ovm::console {

namespace {
WriteFn& writer() {
  static WriteFn fn = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return fn;
}
ReadLineFn& reader() {
  static ReadLineFn fn = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  return fn;
}
}  // namespace

void write(std::string_view text) { writer()(text); }

void print(std::string_view line) {
  // Joined first, so the writer gets the text and its line break in one call.
  std::string s(line);
  s += '\n';
  writer()(s);
}

std::optional<std::string> read_line() { return reader()(); }

void set_writer(WriteFn fn) { writer() = std::move(fn); }
void set_reader(ReadLineFn fn) { reader() = std::move(fn); }

}  // namespace ovm::console
