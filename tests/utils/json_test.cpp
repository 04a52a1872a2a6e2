/*
 * Feeds JsonParse generated and hand-written texts to pin down how deeply they may nest, then
 * reads single keys with JsonGet to pin down which numbers fit which type. The depth cases compare
 * success and the exact error text. The number cases parse a small object, pass it straight on to
 * JsonGet and look at both the status and the target variable, which has to keep its old value
 * when the read fails.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brindlemo {
namespace {

// Nested(2) gives "[[]]"; `inner` lands between the innermost brackets.
std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `n` arrays of depth 2 side by side inside one array.
std::string Siblings(int n) {
  // Siblings(2) gives "[[[]],[[]]]". The depth stays 3 however large `n` gets, so a counter that
  // forgot to go down at a closing bracket would fail here.
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i == 0 ? "[[]]" : ",[[]]";
  return s + "]";
}

TEST(JsonDepth, BoundedBeforeParsing) {
  // An object inside 512 arrays is level 513 and is refused. In the string row the escaped quote
  // does not end the string, so the two braces after it must not count either. The unclosed row
  // expects the depth error although the text is also malformed, so the depth check has to come
  // first.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", Nested(kMaxJsonDepth), true},
      {"one past the limit", Nested(kMaxJsonDepth + 1), false},
      {"objects count too", std::string(kMaxJsonDepth, '[') + "{\"a\":1}" + std::string(kMaxJsonDepth, ']'), false},
      {"brackets inside strings do not count", "[\"" + std::string(10000, '[') + "\\\"{{\"]", true},
      {"unclosed and very deep", std::string(100000, '['), false},
      {"siblings do not add up", Siblings(1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = JsonParse(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error().Text());
    if (!c.ok) {
      EXPECT_EQ(parsed.error().Text(), "json: nesting deeper than 512 levels");
    }
  }
}

TEST(JsonGet, NumbersAnIntegerCannotHoldAreAnError) {
  // -2^63 is exactly INT64_MIN and fits, while 2^63 is one more than INT64_MAX. INT64_MAX itself
  // rounds up to 2^63 as a double, so a plain "not greater than the maximum" test on doubles would
  // let 2^63 through.
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {R"({"n":3.0})", true, 3},
      {R"({"n":-9223372036854775808.0})", true, INT64_MIN},
      {R"({"n":9223372036854775808.0})", false, 0},  // 2^63
      {R"({"n":4.68889e19})", false, 0},
      {R"({"n":-1e300})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 7 is not the expected value of any row, so it shows whether a failed read wrote to the
    // target.
    std::int64_t got = 7;
    Status st = JsonGet(*JsonParse(c.text), "n", got);
    ASSERT_EQ(st.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(st.error().Text(), "json: cannot read key n: number out of range");
      EXPECT_EQ(got, 7);
    }
  }
  // Integers out of range are refused too, instead of wrapping.
  for (const char* text : {R"({"n":9223372036854775808})", R"({"n":18446744073709551615})"}) {
    SCOPED_TRACE(text);
    std::int64_t got = 7;
    Status st = JsonGet(*JsonParse(text), "n", got);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "json: cannot read key n: number out of range");
    EXPECT_EQ(got, 7);
  }
  // The largest value must arrive exactly; a detour through double would turn it into 2^63.
  std::int64_t big = 0;
  ASSERT_TRUE(JsonGet(*JsonParse(R"({"n":9223372036854775807})"), "n", big).ok());
  EXPECT_EQ(big, INT64_MAX);
  std::uint16_t port = 1;
  // 65536 is one above what 16 bits hold, and -1 must not wrap to 65535.
  EXPECT_FALSE(JsonGet(*JsonParse(R"({"p":65536})"), "p", port).ok());
  EXPECT_FALSE(JsonGet(*JsonParse(R"({"p":-1})"), "p", port).ok());
  EXPECT_EQ(port, 1);
  // Booleans and floating fields are read as before.
  bool flag = false;
  double d = 0;
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"f":true,"d":2.5})"), "f", flag).ok());
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"f":true,"d":2.5})"), "d", d).ok());
  EXPECT_TRUE(flag);
  EXPECT_EQ(d, 2.5);
  // Narrower and unsigned integers have their own bounds.
  int narrow = 0;
  // 3e9 is above the 2147483647 of a 32-bit int. Further down, 1.8e19 is still below 2^64, about
  // 1.845e19, so the unsigned type takes it although a signed one could not.
  EXPECT_FALSE(JsonGet(*JsonParse(R"({"n":3e9})"), "n", narrow).ok());
  std::uint64_t count = 0;
  EXPECT_FALSE(JsonGet(*JsonParse(R"({"n":-1.0})"), "n", count).ok());
  EXPECT_TRUE(JsonGet(*JsonParse(R"({"n":1.8e19})"), "n", count).ok());
}

}  // namespace
}  // namespace brindlemo
