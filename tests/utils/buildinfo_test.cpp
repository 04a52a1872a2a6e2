/*
 * Checks the version page: who may see it, which format it takes, what it prints and where its
 * facts come from. Most tests set the token variable, pass a PageRequest through Serve and inspect
 * the recorded status, headers and body, using SampleInfo unless they give facts of their own. The
 * loading tests go underneath the page and feed LoadInfo from a map in place of the embedded
 * files. The last test reaches the page through a registered route, with small fakes for the mux
 * and the request.
 */
#include "utils/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "log_capture.h"
#include "utils/buildinfo/authtoken.h"
#include "utils/buildinfo/embedded_data.h"
#include "utils_web/http.h"

namespace brindlemo::utils::buildinfo {
namespace {

using testing::ScopedEnv;

Info SampleInfo() {
  Info info;
  info.Generated = true;
  info.Commit = "0123456789abcdef0123456789abcdef01234567";
  info.CommitShort = "0123456";
  info.Branch = "main";
  info.CommitDate = "2026-01-02T03:04:05+00:00";
  // Tags, an ampersand and quotes in one subject let the tests tell JSON escaping from HTML
  // escaping.
  info.CommitSubject = "Fix <b>bold</b> & \"quotes\"";
  info.BuildTime = "2026-01-02T04:00:00+00:00";
  info.Dirty = true;
  // The second file has no line counts: JSON must show them as null and the page as "bin".
  info.ChangedFiles = {{"src/a.cpp", 3, 1}, {"img/logo.png", std::nullopt, std::nullopt}};
  info.UntrackedFiles = {"notes.txt"};
  return info;
}

struct Answer {
  int status;
  utils_web::Headers headers;
  std::string body;
  // An absent header reads as an empty string, so a comparison with a non-empty value fails
  // cleanly without a separate presence check.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// The default facts are built anew on each call, so a test that alters its own copy does not
// affect others.
Answer Serve(const PageRequest& r, const Info& info = SampleInfo()) {
  utils_web::RecordingResponseWriter w;
  ServePage(w, r, "brindlemo-client", info);
  return {w.status, w.headers, w.body};
}

TEST(VersionPageTest, TokenRules) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    PageRequest req;
    int want;
  };
  // The request fields are header token, query token, format and Accept, in that order. A
  // non-empty header token decides alone: "wrong" in the header gives 404 although the query holds
  // the right token. An unset or empty variable refuses even a token equal to it, so a service
  // without a configured token does not open its page.
  const Case cases[] = {
      {"unset variable refuses the right-looking token", std::nullopt, {"T0ken", "T0ken", "", ""}, 404},
      {"empty variable refuses an empty token", "", {"", "", "", ""}, 404},
      {"empty variable refuses any token", "", {"x", "x", "", ""}, 404},
      {"header equal", "T0ken", {"T0ken", "", "", ""}, 200},
      {"wrong header is not rescued by the query", "T0ken", {"wrong", "T0ken", "", ""}, 404},
      {"query equal without header", "T0ken", {"", "T0ken", "", ""}, 200},
      {"no token at all", "T0ken", {"", "", "", ""}, 404},
      {"shorter token", "T0ken", {"T0ke", "", "", ""}, 404},
      {"longer token", "T0ken", {"", "T0ken!", "", ""}, 404},
      {"same length, last byte differs", "T0ken", {"T0kem", "", "", ""}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so each case sets the variable itself; nullopt stands for unset,
    // which is a different case from empty.
    ScopedEnv env("STATUS_SERVER_TOKEN", c.env);
    Answer a = Serve(c.req);
    EXPECT_EQ(a.status, c.want);
    EXPECT_EQ(a.Header("X-Brindlemo-Service"), "brindlemo-client");
    // A refusal has the body and type of an ordinary missing page, but the service header checked
    // above is there for both outcomes.
    if (c.want == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(VersionPageTest, CheckErrorsNameTheCause) {
  {
    // The block ends this setting before the next one is made, so the two do not overlap.
    ScopedEnv env("STATUS_SERVER_TOKEN", "");
    auto st = authtoken::Check("x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              "STATUS_SERVER_TOKEN is not set on this service, so its diagnostic endpoints are disabled; set it in "
              "the service environment and restart");
  }
  ScopedEnv env("STATUS_SERVER_TOKEN", "abc");
  auto st = authtoken::Check("abd");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid or missing token; pass the STATUS_SERVER_TOKEN value as the ?token= query parameter");
  EXPECT_TRUE(authtoken::Check("abc").ok());
}

TEST(VersionPageTest, FormatChoice) {
  ScopedEnv env("STATUS_SERVER_TOKEN", "T");
  struct Case {
    std::string format, accept;
    bool json;
  };
  // An explicit format comes first: "json" wins over an Accept of text/html. With no format,
  // application/json in Accept is enough, even listed after text/html. With neither, the answer is
  // HTML.
  const Case cases[] = {
      {"json", "text/html", true},
      {"", "text/html, application/json", true},
      {"", "application/json", true},
      {"", "text/html", false},
      {"", "", false},
      {"html", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " | " + c.accept);
    Answer a = Serve({"T", "", c.format, c.accept});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), c.json ? "application/json" : "text/html; charset=utf-8");
    // rfind with position 0 looks at the start only, so this is a prefix test; comparing it with
    // !c.json also fails when JSON is wanted and a page comes back.
    EXPECT_EQ(a.body.rfind("<!DOCTYPE html>", 0) == 0, !c.json);
  }
}

TEST(VersionPageTest, JsonOfABuildWithoutFactsIsExact) {
  ScopedEnv env("STATUS_SERVER_TOKEN", "T");
  Answer a = Serve({"T", "", "json", ""}, Info{});
  // Empty facts are left out of the JSON, while the two booleans stay even when false. The
  // comparison is exact, so the final newline counts too.
  EXPECT_EQ(a.body, "{\n  \"generated\": false,\n  \"dirty\": false\n}\n");
  Answer page = Serve({"T", "", "", ""}, Info{});
  EXPECT_NE(page.body.find("built without the build-information generator step"), std::string::npos);
  EXPECT_EQ(page.body.find("<table>"), std::string::npos);
}

TEST(VersionPageTest, JsonAndPageShowEveryFact) {
  ScopedEnv env("STATUS_SERVER_TOKEN", "T");
  Answer a = Serve({"T", "", "json", ""});
  // Fixes key order, indentation and escaping at once. The subject keeps its angle brackets and
  // ampersand as they are, and only its quotes get a backslash, unlike on the page below.
  EXPECT_EQ(a.body,
            "{\n"
            "  \"generated\": true,\n"
            "  \"commit\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"commit_short\": \"0123456\",\n"
            "  \"branch\": \"main\",\n"
            "  \"commit_date\": \"2026-01-02T03:04:05+00:00\",\n"
            "  \"commit_subject\": \"Fix <b>bold</b> & \\\"quotes\\\"\",\n"
            "  \"build_time\": \"2026-01-02T04:00:00+00:00\",\n"
            "  \"dirty\": true,\n"
            "  \"changed_files\": [\n"
            "    {\n      \"path\": \"src/a.cpp\",\n      \"lines_added\": 3,\n      \"lines_deleted\": 1\n    },\n"
            "    {\n      \"path\": \"img/logo.png\",\n      \"lines_added\": null,\n      \"lines_deleted\": null\n    }\n"
            "  ],\n"
            "  \"untracked_files\": [\n    \"notes.txt\"\n  ]\n"
            "}\n");

  Answer page = Serve({"T", "", "", ""});
  const std::string& h = page.body;
  EXPECT_NE(h.find("<title>Brindlemo version</title>"), std::string::npos);
  EXPECT_NE(h.find("<h1>Brindlemo version</h1>"), std::string::npos);
  // The subject must come out as text: were it not escaped, the browser would treat its <b> as
  // markup.
  EXPECT_NE(h.find("Fix &lt;b&gt;bold&lt;/b&gt; &amp; &#34;quotes&#34;"), std::string::npos);
  EXPECT_EQ(h.find("<b>bold"), std::string::npos);
  for (const char* row : {"<th>Commit</th>", "<th>Subject</th>", "<th>Branch</th>", "<th>Commit date</th>",
                          "<th>Built at</th>", "Changed files at build time", "Untracked files at build time",
                          "<li>notes.txt</li>"}) {
    EXPECT_NE(h.find(row), std::string::npos) << row;
  }
  EXPECT_NE(h.find("<td>img/logo.png</td><td class=\"num added\">bin</td><td class=\"num deleted\">bin</td>"),
            std::string::npos);
  EXPECT_NE(h.find("<td>src/a.cpp</td><td class=\"num added\">3</td><td class=\"num deleted\">1</td>"),
            std::string::npos);

  // Only the lists are emptied and Dirty stays true, so the "clean checkout" sentence follows from
  // an empty list and not from that flag.
  Info clean = SampleInfo();
  clean.ChangedFiles.clear();
  clean.UntrackedFiles.clear();
  Answer cleanPage = Serve({"T", "", "", ""}, clean);
  EXPECT_NE(cleanPage.body.find("None - the build was made from a clean checkout."), std::string::npos);
  EXPECT_NE(cleanPage.body.find("<p>None.</p>"), std::string::npos);
}

// LoadInfo is given a plain function, which cannot capture a map, so the current case's files are
// passed through this pointer. It must be set before FakeFiles is called.
std::map<std::string, std::string>* g_files = nullptr;
std::optional<std::string_view> FakeFiles(std::string_view name) {
  auto it = g_files->find(std::string(name));
  if (it == g_files->end()) return std::nullopt;
  // The view points into the map's own string, so the map has to outlive whatever reads the
  // result.
  return std::string_view(it->second);
}

TEST(VersionPageTest, LoadPrefersGeneratedFacts) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool generated;
    std::string commit;
  };
  // build_info.json counts only if it decodes and says it was generated; otherwise default.json is
  // taken. In the second case "abc" is passed over for "def" because generated is false. One field
  // of the wrong type spoils the whole file: "dirty":"yes" loses to the default despite generated
  // being true.
  const Case cases[] = {
      {"generated file wins", {{"build_info.json", R"({"generated":true,"commit":"abc"})"},
                               {"default.json", R"({"generated":false})"}}, true, "abc"},
      {"build_info without generated is skipped", {{"build_info.json", R"({"generated":false,"commit":"abc"})"},
                                                   {"default.json", R"({"generated":false,"commit":"def"})"}},
       false, "def"},
      {"undecodable build_info is skipped", {{"build_info.json", "{nope"}, {"default.json", R"({"generated":false})"}},
       false, ""},
      {"wrongly typed build_info is skipped", {{"build_info.json", R"({"generated":true,"dirty":"yes"})"},
                                               {"default.json", R"({"generated":false})"}}, false, ""},
      {"default taken whatever it says", {{"default.json", R"({"generated":true,"commit":"d"})"}}, true, "d"},
      {"no files give empty facts", {}, false, ""},
  };
  // Copied because the array is const and g_files points to a non-const map; the copy lives until
  // the end of the iteration.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    g_files = &c.files;
    Info info = LoadInfo(&FakeFiles);
    EXPECT_EQ(info.Generated, c.generated);
    EXPECT_EQ(info.Commit, c.commit);
  }
  // The last copy is gone by now, so the pointer must not keep its address.
  g_files = nullptr;
}

TEST(VersionPageTest, BuiltInDefaultMatchesTheDataFile) {
  // Read from the source tree at run time, so the test needs that tree to be present where it
  // runs.
  auto path = std::filesystem::path(BRINDLEMO_SOURCE_DIR) / "src/utils/buildinfo/data/default.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  auto embedded = EmbeddedFile("default.json");
  ASSERT_TRUE(embedded);
  // Compared byte for byte: a change to the JSON file, even in white space, must reach the
  // embedded copy as well.
  EXPECT_EQ(*embedded, ss.str());
  // Read once per process and stable afterwards.
  Info a = Get();
  Info b = Get();
  EXPECT_EQ(a.Commit, b.Commit);
  EXPECT_EQ(a.Generated, b.Generated);
}

// Register accepts these unrelated local types, so it relies on the member names and signatures,
// not on a base class. Missing keys read as empty strings.
struct FakeRequest {
  std::map<std::string, std::string> headers, query;
  std::string HeaderValue(std::string_view n) const {
    auto it = headers.find(std::string(n));
    return it == headers.end() ? "" : it->second;
  }
  std::string QueryValue(std::string_view n) const {
    auto it = query.find(std::string(n));
    return it == query.end() ? "" : it->second;
  }
};

struct FakeMux {
  std::map<std::string, std::function<void(utils_web::ResponseWriter&, const FakeRequest&)>> routes;
  void Handle(const std::string& path, std::function<void(utils_web::ResponseWriter&, const FakeRequest&)> h) {
    routes[path] = std::move(h);
  }
};

TEST(VersionPageTest, RegisterMountsAtVersion) {
  ScopedEnv env("STATUS_SERVER_TOKEN", "T");
  FakeMux mux;
  Register(mux, "brindlemo-client");
  ASSERT_TRUE(mux.routes.count("/version"));
  utils_web::RecordingResponseWriter w;
  // The token is given only in the query. The absent header reads as empty, which is what lets the
  // query token count.
  mux.routes["/version"](w, FakeRequest{{}, {{"token", "T"}, {"format", "json"}}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(w.headers.find("X-Brindlemo-Service")->second, "brindlemo-client");
}

}  // namespace
}  // namespace brindlemo::utils::buildinfo
