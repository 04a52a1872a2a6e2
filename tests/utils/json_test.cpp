#include "utils/json.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brindlemo {
namespace {

// Numbers from the wire reach integer fields only when they are whole and
// fit; anything else is an error naming the key, and the field keeps its value.
TEST(JsonGetTest, IntegerFieldsTakeOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {R"({"n":42})", true, 42},
      {R"({"n":-7})", true, -7},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":null})", true, 5},
      {R"({"n":9223372036854775808})", false, 5},
      {R"({"n":333333333333333333333})", false, 5},
      {R"({"n":1.5})", false, 5},
      {R"({"n":1e300})", false, 5},
      {R"({"n":"12"})", false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t n = 5;
    Status st = JsonGet(*JsonParse(c.text), "n", n);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) EXPECT_TRUE(st.error().Text().starts_with("json: cannot read key n: ")) << st.error().Text();
    EXPECT_EQ(n, c.want);
  }
}

TEST(JsonGetTest, NarrowAndUnsignedFieldsRefuseWhatDoesNotFit) {
  std::uint16_t port = 1;
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"p":65535})"), "p", port).ok());
  EXPECT_EQ(port, 65535);
  EXPECT_FALSE(JsonGet(*JsonParse(R"({"p":65536})"), "p", port).ok());
  EXPECT_FALSE(JsonGet(*JsonParse(R"({"p":-1})"), "p", port).ok());
  EXPECT_EQ(port, 65535);
  std::uint64_t big = 0;
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"b":18446744073709551615})"), "b", big).ok());
  EXPECT_EQ(big, UINT64_MAX);
  // Booleans and floating fields are read as before.
  bool flag = false;
  double d = 0;
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"f":true,"d":2.5})"), "f", flag).ok());
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"f":true,"d":2.5})"), "d", d).ok());
  EXPECT_TRUE(flag);
  EXPECT_EQ(d, 2.5);
}

}  // namespace
}  // namespace brindlemo
