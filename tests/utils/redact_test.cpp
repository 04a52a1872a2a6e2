/*
 * Pins down which parts of a string the redaction functions remove and which must stay readable.
 * The body test runs a table of inputs through RedactBody and searches the output for substrings,
 * so it does not depend on the placeholder text. The other tests compare exact results for JSON
 * layout, links, free text and header values, and ask IsSecretKey directly which names count as
 * secret.
 */
#include "utils/redact.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlemo::utils {
namespace {

TEST(RedactTest, BodiesLoseEverySecretAndKeepTheRest) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> gone;  // must not appear
    std::vector<std::string> kept;  // must still appear
  } cases[] = {
      {"top-level token", R"({"success":true,"uploader_token":"UPTOK1","share_url":"abc"})",
       {"UPTOK1"}, {"uploader_token", "share_url", "abc", "success"}},
      {"every named key",
       R"({"key_fragment":"KF1","cloud_upload_token":"CUT1","token":"TOK1","credential":"CR1"})",
       {"KF1", "CUT1", "TOK1", "CR1"}, {"key_fragment", "credential"}},
      {"nested in objects and arrays", R"({"a":{"b":[{"key_fragment":"KF2"},{"x":"visible"}]}})",
       {"KF2"}, {"visible"}},
      {"TURN servers", R"({"servers":[{"url":"turn.example:3478","username":"u1","credential":"TURNPW"}]})",
       {"TURNPW"}, {"u1", "turn.example:3478"}},
      {"non-string secret", R"({"token":123456789,"br_token":{"inner":"NESTEDSECRET"}})",
       {"123456789", "NESTEDSECRET"}, {"br_token"}},
      {"empty token stays visible", R"({"uploader_token":""})", {}, {R"("uploader_token":"")"}},
      {"share link in a value", R"({"link":"https://brindlemo.example/s1#KEYFRAGMENT43"})",
       {"KEYFRAGMENT43", "#"}, {"https://brindlemo.example/s1"}},
      {"JSON escaped inside a string", R"({"error":"bad answer: {\"key_fragment\":\"KF3\"}"})",
       {"KF3"}, {"bad answer"}},
      {"truncated JSON", R"({"share_url":"abc","uploader_token":"UPTOK2","cloud_upload_tok)",
       {"UPTOK2"}, {"share_url"}},
      {"form or query", "share_url=abc&token=QTOK&key_fragment=QKF&n=1", {"QTOK", "QKF"}, {"share_url=abc", "n=1"}},
      {"URL with query", "GET /x?cloud_upload_token=QCUT&page=2 failed", {"QCUT"}, {"page=2", "failed"}},
      {"headers in text", "Authorization: Bearer BEARERTOK\nX-Upload-Token: HDRTOK\nAccept: */*",
       {"BEARERTOK", "HDRTOK"}, {"Authorization: Bearer", "Accept: */*"}},
      {"HTML error page", "<html><body>502 Bad Gateway</body></html>", {}, {"<html><body>502 Bad Gateway</body></html>"}},
      {"lookalike keys untouched", R"({"tokens_left":5,"token_count":7})", {}, {"5", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = RedactBody(c.body);
    // An empty list makes its loop do nothing, so the HTML page row checks only that the text
    // survives. The full output is printed on a mismatch because the substring alone would not
    // show what went wrong.
    for (const auto& g : c.gone) EXPECT_EQ(out.find(g), std::string::npos) << out;
    for (const auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << out;
  }
}

TEST(RedactTest, JsonKeepsItsShapeAndOrder) {
  // The blanks after the commas disappear but "b" still comes before "a", so the body is written
  // out again without sorting its keys.
  EXPECT_EQ(RedactBody(R"({"b":1, "token":"T", "a":[true,null]})"), R"({"b":1,"token":"[REDACTED]","a":[true,null]})");
}

TEST(RedactTest, SecretKeyNames) {
  // Letter case, dashes and camel case must not hide a secret name: "X-Upload-Token" and
  // "uploaderToken" both count.
  for (const char* key : {"key_fragment", "uploader_token", "cloud_upload_token", "token", "credential",
                          "Token", "X-Upload-Token", "uploaderToken", "keyFragment", "br_token"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  // "tokens" shows that merely containing "token" is not enough, and "key" alone is no secret
  // although "key_fragment" is.
  for (const char* key : {"share_url", "info_hash", "tokens", "username", "key", ""}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

TEST(RedactTest, LinksAndHeaders) {
  EXPECT_EQ(RedactLink("https://brindlemo.example/abc#KEY"), "https://brindlemo.example/abc");
  EXPECT_EQ(RedactLink("https://brindlemo.example/abc"), "https://brindlemo.example/abc");
  EXPECT_EQ(RedactText("Could not start share from url: https://h/abc#KEY"),
            "Could not start share from url: https://h/abc");

  EXPECT_EQ(RedactHeaderValue("Authorization", "Bearer abc.def"), "Bearer [REDACTED]");
  // The header name matches in lower case too. With no scheme word in front, the whole value is
  // replaced, whereas "Bearer" above is kept.
  EXPECT_EQ(RedactHeaderValue("authorization", "opaque"), "[REDACTED]");
  EXPECT_EQ(RedactHeaderValue("X-Upload-Token", "UT"), "[REDACTED]");
  EXPECT_EQ(RedactHeaderValue("Content-Type", "application/json"), "application/json");
  // A header that is not secret by name still loses the fragment of a link in its value.
  EXPECT_EQ(RedactHeaderValue("Referer", "https://h/s#KEY"), "https://h/s");
}

}  // namespace
}  // namespace brindlemo::utils
