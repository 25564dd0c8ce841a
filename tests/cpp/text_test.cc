#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

using namespace ovm;

TEST(Text, ShownNameCutsLongNamesInTheMiddleByCharacters) {
  EXPECT_EQ(shown_name(""), "");
  EXPECT_EQ(shown_name(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(shown_name(std::string(100, 'a') + std::string(11, 'b') + std::string(50, 'c')),
            std::string(100, 'a') + "..." + std::string(50, 'c'));
  EXPECT_EQ(shown_name(std::string(100000, 'n')), std::string(100, 'n') + "..." + std::string(50, 'n'));
  // Characters, not bytes: 160 two-byte characters stay whole, and a cut never splits one.
  std::string wide;
  for (int i = 0; i < 160; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(shown_name(wide), wide);
  std::string head, tail;
  for (int i = 0; i < 100; ++i) head += "\xc3\xa9";
  for (int i = 0; i < 50; ++i) tail += "\xe2\x82\xac";
  std::string middle = "x";
  for (int i = 0; i < 10; ++i) middle += "\xc3\xa9";
  EXPECT_EQ(shown_name(head + middle + tail), head + "..." + tail);  // 161 characters
}
