#include "utils/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlemo {
namespace {

std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `n` arrays of depth 2 side by side inside one array.
std::string Siblings(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i == 0 ? "[[]]" : ",[[]]";
  return s + "]";
}

TEST(JsonDepth, BoundedBeforeParsing) {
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

}  // namespace
}  // namespace brindlemo
