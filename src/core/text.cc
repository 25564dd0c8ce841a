/*
 * Validates UTF-8 and assembles message text in independent functions that keep no state and
 * return new values.
 */
#include "core/text.h"

#include <cstddef>
#include <cstdint>

namespace ovm {

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms fail here: C0 80 decodes to 0, which needs one byte, not two.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string format_message(std::string_view tmpl, std::string_view arg) {
  std::string out(tmpl);
  size_t at = out.find("%s");
  // "%d" is looked for only when the template holds no "%s" at all, even if "%d" comes first.
  if (at == std::string::npos) at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

std::string int_list_text(const std::vector<int64_t>& values, std::string_view separator) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += separator;
    text += std::to_string(values[i]);
  }
  return text + "]";
}

std::string shown_name(std::string_view name) {
  // Characters never outnumber bytes, so a name this short needs no scan.
  if (name.size() <= kShownNameChars) return std::string(name);
  // Where each character starts: a byte that does not continue one.
  std::vector<size_t> starts;
  for (size_t i = 0; i < name.size(); ++i)
    if ((static_cast<uint8_t>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= kShownNameChars) return std::string(name);
  // More than 256 characters are present here, so the 160 and 80 kept ones cannot overlap. With
  // 300 characters, counted from 0, those from 160 to 219 give way to the dots.
  const size_t head_end = starts[kShownNameHead];
  const size_t tail_start = starts[starts.size() - kShownNameTail];
  return std::string(name.substr(0, head_end)) + "..." + std::string(name.substr(tail_start));
}

std::string and_list_text(const std::vector<std::string>& items) {
  std::string out;
  for (size_t k = 0; k < items.size(); ++k) out += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
  return out;
}

}  // namespace ovm
