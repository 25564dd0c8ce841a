#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

using namespace ovm;

namespace {

std::string times(int count, const std::string& text) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

}  // namespace

// The same table as the Python package's test of its shown_name.
TEST(Text, ShownNameCutsLongNamesInTheMiddleByCharacters) {
  EXPECT_EQ(shown_name(""), "");
  EXPECT_EQ(shown_name(times(256, "a")), times(256, "a"));
  EXPECT_EQ(shown_name(times(160, "a") + times(17, "b") + times(80, "c")), times(160, "a") + "..." + times(80, "c"));
  EXPECT_EQ(shown_name(times(100000, "n")), times(160, "n") + "..." + times(80, "n"));
  // Characters, not bytes: 256 two-byte characters stay whole, and a cut never splits one.
  EXPECT_EQ(shown_name(times(256, "\xc3\xa9")), times(256, "\xc3\xa9"));
  EXPECT_EQ(shown_name(times(176, "\xc3\xa9") + "x" + times(80, "\xe2\x82\xac")),
            times(160, "\xc3\xa9") + "..." + times(80, "\xe2\x82\xac"));
}
