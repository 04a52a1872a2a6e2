/*
 * Checks how JSON bodies are decoded into records and how records and errors are written as HTTP
 * answers. Decoding is tested first on bare bodies, then on whole responses, where the status code
 * is examined before the body. Writing goes to a recording writer, or to one whose writes fail.
 * CapturedLog collects the log lines in memory, so the tests can check both what is logged and
 * that secrets stay out of it.
 */
#include "utils_web/json_routines.h"

#include <gtest/gtest.h>

#include <map>

#include "messages/success_response.h"
#include "utils/utils_log_capture.h"

namespace brindlemo::utils_web {
namespace {

using messages::SuccessResponse;
using utils::Level;

HttpResponse Answer(int code, std::string body) {
  HttpResponse r;
  r.status_code = code;
  r.status = StatusText(code);
  r.body = std::move(body);
  return r;
}

TEST(StructFromRequestTest, DecodingTable) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // null: success; "" any error
    SuccessResponse want;
  } cases[] = {
      {"empty body", "", "unexpected end of JSON input", {}},
      {"blank body", " \n", "unexpected end of JSON input", {}},
      {"not JSON", "hello", "", {}},
      {"trailing data", R"({"success":true} x)", "", {}},
      {"array", "[1]", "json: cannot unmarshal array into a record", {}},
      {"wrong type", R"({"success":"yes"})", "", {}},
      {"null leaves record", "null", nullptr, {}},
      {"unknown keys ignored", R"({"success":true,"extra":{"a":1},"message":"hi"})", nullptr,
       {true, "", "", "hi"}},
      {"invalid UTF-8 replaced", "{\"message\":\"a\xff\"}", nullptr, {false, "", "", "a\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuccessResponse got;
    Status s = StructFromRequest(c.body, got);
    // The null test has to come before the dereference below. An empty string means that some
    // error is required but its wording is left open, so the text is compared only when the first
    // character is not zero.
    if (c.error == nullptr) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      // Only these two fields are compared; no row expects a value in the other two.
      EXPECT_EQ(got.Success, c.want.Success);
      EXPECT_EQ(got.Message, c.want.Message);
    } else {
      ASSERT_FALSE(s.ok());
      if (*c.error) {
        EXPECT_EQ(s.error().Text(), c.error);
      }
    }
  }
}

TEST(StructFromResponseTest, Non200IsAnErrorWithoutDecoding) {
  test_support::CapturedLog log;
  SuccessResponse got;
  got.Message = "untouched";
  // The body is valid JSON with a different message, so "untouched" surviving shows that the
  // status check ends the call before decoding.
  Status s = StructFromResponse(Answer(404, R"({"message":"decoded"})"), got);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "Status code is not 200: 404 Not Found");
  EXPECT_EQ(got.Message, "untouched");
  EXPECT_EQ(log.At(Level::Error), std::vector<std::string>{"Status code is not 200: 404 Not Found"});

  HttpResponse bare;
  bare.status_code = 426;  // no status line kept: the standard text is used
  EXPECT_EQ(StructFromResponse(bare, got).error().Text(), "Status code is not 200: 426 Upgrade Required");
}

TEST(StructFromResponseTest, DecodesAndLogsTheBodyWithoutSecrets) {
  test_support::CapturedLog log;
  SuccessResponse got;
  Status s = StructFromResponse(Answer(200, R"({"success":true,"uploader_token":"UPLOADSECRET","message":"m"})"), got);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(got.Success);
  EXPECT_EQ(got.Message, "m");
  auto debug = log.At(Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].find("uploader_token"), std::string::npos);
  // The key name may appear in the log line, as checked above, but its value may not. All() covers
  // every level, so a leak in a line of another level would be found too.
  EXPECT_EQ(log.All().find("UPLOADSECRET"), std::string::npos);
}

TEST(StructFromResponseTest, UndecodableBodyIsLoggedRedactedAndReturned) {
  test_support::CapturedLog log;
  SuccessResponse got;
  // This is not JSON, so redaction has to find token=LEAKME in plain text instead of walking a
  // parsed document.
  Status s = StructFromResponse(Answer(200, "oops token=LEAKME <html>"), got);
  ASSERT_FALSE(s.ok());
  auto errors = log.At(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start of the line is fixed: the message prefix, the same error text that the caller
  // receives, and a space. What follows is left open.
  EXPECT_TRUE(errors[0].starts_with("Could not unmarchal body: " + s.error().Text() + " ")) << errors[0];
  EXPECT_EQ(log.All().find("LEAKME"), std::string::npos);
}

TEST(StructFromResponseTest, DeeplyNestedAnswerIsAnErrorNotACrash) {
  // Reading, logging and redacting all once recursed per level.
  test_support::CapturedLog log;
  SuccessResponse got;
  // The brackets balance, so the text is well-formed and only its depth of more than 100000
  // levels, against a limit of 512, makes it fail. The secret sits at the innermost level, where
  // the logging path must still not reveal it.
  const std::string body = std::string(100000, '[') + R"({"token":"DEEPSECRET"})" + std::string(100000, ']');
  Status s = StructFromResponse(Answer(200, body), got);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "json: nesting deeper than 512 levels");
  EXPECT_EQ(log.At(Level::Error).size(), 1u);
  EXPECT_EQ(log.All().find("DEEPSECRET"), std::string::npos);
}

TEST(WriteJsonResponseTest, WritesRecordCompactWithContentType) {
  RecordingResponseWriter w;
  SuccessResponse ok;
  ok.Success = true;
  ASSERT_TRUE(WriteJsonResponse(w, ok).ok());
  EXPECT_EQ(w.status, 200);
  // Only Success was set, and the empty text fields leave no keys in the output.
  EXPECT_EQ(w.body, R"({"success":true})");
  // Looking up two spellings shows that header names are compared without regard to case, and the
  // count of 1 that the header is not added twice.
  ASSERT_EQ(w.headers.count("content-type"), 1u);
  EXPECT_EQ(w.headers.find("Content-Type")->second, "application/json");

  RecordingResponseWriter m;
  // std::map iterates in key order, so the output begins with "a" although "success" is listed
  // first here.
  std::map<std::string, Json> answer{{"success", true}, {"is_uploader", false}, {"a", 1}};
  ASSERT_TRUE(WriteJsonResponse(m, answer).ok());
  EXPECT_EQ(m.body, R"({"a":1,"is_uploader":false,"success":true})");
}

struct Unencodable {};
// Stands for a value that cannot be turned into JSON. It must be in the namespace of Unencodable
// to be found by argument-dependent lookup, and WriteJsonResponse has to turn the exception into a
// failed Status.
void to_json(Json&, const Unencodable&) { throw std::runtime_error("cannot encode"); }

class BrokenWriter : public RecordingResponseWriter {
 public:
  bool Write(std::string_view) override { return false; }
};

TEST(WriteJsonResponseTest, EncodingAndWriteErrors) {
  RecordingResponseWriter w;
  Status s = WriteJsonResponse(w, Unencodable{});
  ASSERT_FALSE(s.ok());
  // Encoding happens before the writer is touched, so after a failure neither headers nor body
  // have been sent and the caller can still answer with an error.
  EXPECT_TRUE(w.body.empty());
  EXPECT_TRUE(w.headers.empty());

  BrokenWriter broken;
  // The default record encodes without trouble, so this failure can come only from the write.
  EXPECT_FALSE(WriteJsonResponse(broken, SuccessResponse{}).ok());
}

TEST(HandleErrorTest, Answers500WithOnlySuccessAndErrorMessage) {
  test_support::CapturedLog log;
  RecordingResponseWriter w;
  HandleError(w, Error("no progress id given"), "error handling request");
  EXPECT_EQ(w.status, 500);
  ASSERT_EQ(w.headers.count("Content-Type"), 1u);
  EXPECT_EQ(w.headers.find("Content-Type")->second, "application/json");
  // The text is "error: ", the context, ": " and the error's own text, and the same string goes to
  // the log as a warning.
  EXPECT_EQ(w.body, R"({"success":false,"error_message":"error: error handling request: no progress id given"})");
  EXPECT_EQ(log.At(Level::Warn), std::vector<std::string>{"error: error handling request: no progress id given"});

  // A fresh capture starts empty, so the count below covers only the second call. The two are
  // destroyed in reverse order, which restores the first capture's logger and then the one before
  // it.
  test_support::CapturedLog log2;
  BrokenWriter broken;
  HandleError(broken, Error("x"), "Connection not allowed");
  auto warnings = log2.At(Level::Warn);
  // The first warning is the error being handled; the second reports that the answer could not be
  // written.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[1].starts_with("error writing json response: ")) << warnings[1];
}

}  // namespace
}  // namespace brindlemo::utils_web
