#include "entry/ui_launch.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

TEST(WindowHandle, OnlyAPositiveDecimalOf64BitsBetweenWhiteSpaceCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> handle;
  };
  const Case cases[] = {
      {"132456", 132456},
      {"132456\r\n", 132456},
      {" \t42  \n", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"0x1F", std::nullopt},
      {"12 34", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWindowHandle(c.text), c.handle) << c.text;
}

}  // namespace
}  // namespace qn
