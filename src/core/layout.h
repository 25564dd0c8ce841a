// Reordering of per-axis lists between layout words such as "nchw" and "nhwc".
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace ovm {

// Moves the batch and channel entries of `list` from their places in `in_format`
// to their places in `out_format`; the other entries keep their relative order.
// Only the first "n" and "c" of each word count (either case); a missing letter
// stands for the last position. Fails with IndexError when a position falls
// outside the list or the remaining entries run out.
template <typename T>
std::vector<T> convert_format(const std::vector<T>& list, std::string_view in_format = "nhwc",
                              std::string_view out_format = "nchw") {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto pos = [](const std::string& word, char letter) -> long {
    size_t p = word.find(letter);
    return p == std::string::npos ? -1 : static_cast<long>(p);
  };
  const std::string in = lower(in_format), out = lower(out_format);
  const long in_n = pos(in, 'n'), in_c = pos(in, 'c');
  const long out_n = pos(out, 'n'), out_c = pos(out, 'c');
  const long size = static_cast<long>(list.size());
  auto slot = [size](long p) -> size_t {
    long i = p < 0 ? size + p : p;  // -1 is the last entry
    if (i < 0 || i >= size) throw IndexError("list index out of range");
    return static_cast<size_t>(i);
  };

  const T& batch = list[slot(in_n)];
  const T& channel = list[slot(in_c)];
  std::vector<const T*> rest;
  for (long i = 0; i < size; ++i)
    if (i != in_n && i != in_c) rest.push_back(&list[static_cast<size_t>(i)]);

  std::vector<T> result(list.size());
  result[slot(out_n)] = batch;
  result[slot(out_c)] = channel;
  size_t next = 0;
  for (long i = 0; i < size; ++i) {
    if (i == out_n || i == out_c) continue;
    if (next >= rest.size()) throw IndexError("list index out of range");
    result[static_cast<size_t>(i)] = *rest[next++];
  }
  return result;
}

// Whether a four-dimensional shape lists its elements in the same order in NCHW
// and in NHWC: one channel, or one entry per channel. Other ranks have no layout.
inline bool same_order_either_layout(const std::vector<int64_t>& shape) {
  return shape.size() != 4 || shape[1] == 1 || (shape[2] == 1 && shape[3] == 1);
}

}  // namespace ovm
