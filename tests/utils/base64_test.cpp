/*
 * Checks that strict base64 decoding takes padded text in the standard alphabet, empty text
 * included, and refuses the malformed forms listed with one fixed error text.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindlemo::utils {
namespace {

TEST(Base64Test, StrictDecodingTakesOnlyThePaddedStandardForm) {
  struct Case {
    const char* text;
    // "+/+/" holds the values 62, 63, 62, 63, whose 24 bits regroup as fb ff bf. "AAEC" decodes to
    // a leading zero byte, so its expected string needs an explicit length.
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"AAEC", std::string("\x00\x01\x02", 3)},
      {"Zg", std::nullopt},        // unpadded
      {"Zm9v\n", std::nullopt},    // white space
      {"Zm-v", std::nullopt},      // URL-safe alphabet
      {"Z===", std::nullopt},      // three padding characters
      {"Zg=A", std::nullopt},      // data after padding
      {"Zg==Zm9v", std::nullopt},  // padding before the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeBase64Strict(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Text(), "illegal base64 data");
    }
  }
}

}  // namespace
}  // namespace brindlemo::utils
