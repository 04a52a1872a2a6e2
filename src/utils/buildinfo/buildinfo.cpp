/*
 * Loads the build facts from embedded JSON and renders them as the answer to a page request.
 * LoadInfo decodes one of two embedded files into an Info, and Get keeps the result for the life
 * of the process. AnswerPage checks the token first, then chooses between RenderJson and
 * RenderPage. It only fills a PageAnswer and touches no connection; the ServePage template sends
 * the parts on.
 */
#include "utils/buildinfo/buildinfo.h"

#include <mutex>

#include "utils/buildinfo/authtoken.h"
#include "utils/buildinfo/embedded_data.h"

namespace brindlemo::utils::buildinfo {

// An absent count is written as null, not left out and not as 0. FromJson reads null and a missing
// key alike as absent.
void to_json(Json& j, const ChangedFile& f) {
  j = Json::object();
  JsonPut(j, "path", f.Path);
  j["lines_added"] = f.LinesAdded ? Json(*f.LinesAdded) : Json(nullptr);
  j["lines_deleted"] = f.LinesDeleted ? Json(*f.LinesDeleted) : Json(nullptr);
}

Status FromJson(const Json& j, ChangedFile& f) {
  BR_TRY(JsonGet(j, "path", f.Path));
  for (auto [key, out] : {std::pair{"lines_added", &f.LinesAdded}, std::pair{"lines_deleted", &f.LinesDeleted}}) {
    int64_t n = 0;
    auto it = j.find(key);
    // Skipping here leaves the optional as it was; going on would store a number and lose the
    // difference between no count and a count of 0.
    if (it == j.end() || it->is_null()) continue;
    BR_TRY(JsonGet(j, key, n));
    *out = n;
  }
  return Ok();
}

void to_json(Json& j, const Info& info) {
  j = Json::object();
  JsonPut(j, "generated", info.Generated);
  JsonPutOmitEmpty(j, "commit", info.Commit);
  JsonPutOmitEmpty(j, "commit_short", info.CommitShort);
  JsonPutOmitEmpty(j, "branch", info.Branch);
  JsonPutOmitEmpty(j, "commit_date", info.CommitDate);
  JsonPutOmitEmpty(j, "commit_subject", info.CommitSubject);
  JsonPutOmitEmpty(j, "build_time", info.BuildTime);
  JsonPut(j, "dirty", info.Dirty);
  // An empty list is left out altogether, which FromJson accepts.
  if (!info.ChangedFiles.empty()) {
    Json files = Json::array();
    for (const auto& f : info.ChangedFiles) {
      Json one;
      to_json(one, f);
      files.push_back(std::move(one));
    }
    j["changed_files"] = std::move(files);
  }
  JsonPutOmitEmpty(j, "untracked_files", info.UntrackedFiles);
}

// Keys are stored as they are read, so after an error info may be partly filled and should be
// dropped, as Decode does. Changed files are appended, so info should start with an empty list.
Status FromJson(const Json& j, Info& info) {
  if (!j.is_object()) return Error("json: build facts are not an object");
  BR_TRY(JsonGet(j, "generated", info.Generated));
  BR_TRY(JsonGet(j, "commit", info.Commit));
  BR_TRY(JsonGet(j, "commit_short", info.CommitShort));
  BR_TRY(JsonGet(j, "branch", info.Branch));
  BR_TRY(JsonGet(j, "commit_date", info.CommitDate));
  BR_TRY(JsonGet(j, "commit_subject", info.CommitSubject));
  BR_TRY(JsonGet(j, "build_time", info.BuildTime));
  BR_TRY(JsonGet(j, "dirty", info.Dirty));
  if (auto it = j.find("changed_files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("json: cannot read key changed_files: not a list");
    for (const auto& one : *it) {
      ChangedFile f;
      // Checked here because the ChangedFile reader does not check the type of its input.
      if (!one.is_object()) return Error("json: cannot read key changed_files: not an object");
      BR_TRY(FromJson(one, f));
      info.ChangedFiles.push_back(std::move(f));
    }
  }
  return JsonGet(j, "untracked_files", info.UntrackedFiles);
}

namespace {

// A missing file, broken JSON and unusable fields all become nullopt, which lets LoadInfo move on
// to its next choice.
std::optional<Info> Decode(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  auto parsed = JsonParse(*bytes);
  if (!parsed.ok()) return std::nullopt;
  Info info;
  if (!FromJson(*parsed, info).ok()) return std::nullopt;
  return info;
}

// Works in one pass over the input, so the ampersand of a replacement is not escaped again: "<"
// becomes "&lt;" and stays so. Both kinds of quote are covered, so the result also fits inside a
// quoted attribute.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // HTML does not allow a NUL character; these bytes are U+FFFD, the replacement character, in
      // UTF-8.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// A count of 0 prints as "0"; only an absent one prints as "bin".
std::string Count(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : std::string("bin"); }

}  // namespace

Info LoadInfo(FileSource files) {
  if (auto generated = Decode(files("build_info.json")); generated && generated->Generated) return *generated;
  if (auto defaults = Decode(files("default.json"))) return *defaults;
  return Info{};
}

Info Get() {
  static std::once_flag once;
  static Info info;
  // Callers that arrive together during the first load wait for it to finish. Nothing writes to
  // info afterwards, so copying it needs no lock.
  std::call_once(once, [] { info = LoadInfo(&EmbeddedFile); });
  return info;
}

bool authorized(const PageRequest& r) {
  if (!r.TokenHeader.empty()) return authtoken::Check(r.TokenHeader).ok();
  return authtoken::Check(r.TokenQuery).ok();
}

std::string RenderJson(const Info& info) {
  Json j;
  to_json(j, info);
  // Text such as a file path may hold bytes that are not valid UTF-8. The replace handler puts
  // U+FFFD in their place, where the default handler would throw.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RenderPage(const Info& info) {
  std::string h;
  h += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Brindlemo version</title>\n";
  h += "<style>\n"
       "body { font-family: monospace; margin: 2em; }\n"
       "table { border-collapse: collapse; }\n"
       "th, td { text-align: left; padding: 2px 12px 2px 0; vertical-align: top; }\n"
       "td.num { text-align: right; }\n"
       ".added { color: green; }\n"
       ".deleted { color: red; }\n"
       "</style>\n</head>\n<body>\n<h1>Brindlemo version</h1>\n";
  // Without generated facts the tables would be blank and the lists would claim a clean checkout,
  // so only this notice is shown.
  if (!info.Generated) {
    h += "<p>No build information is available: this executable was built without the "
         "build-information generator step.</p>\n";
  } else {
    // Only the value is escaped; the name goes in as it is and must be fixed text.
    auto row = [&h](const char* name, const std::string& value) {
      h += "<tr><th>" + std::string(name) + "</th><td>" + Escape(value) + "</td></tr>\n";
    };
    h += "<table>\n";
    row("Commit", info.Commit);
    row("Subject", info.CommitSubject);
    row("Branch", info.Branch);
    row("Commit date", info.CommitDate);
    row("Built at", info.BuildTime);
    h += "</table>\n";
    h += "<h2>Changed files at build time</h2>\n";
    if (info.ChangedFiles.empty()) {
      h += "<p>None - the build was made from a clean checkout.</p>\n";
    } else {
      h += "<table>\n<tr><th>File</th><th>+</th><th>-</th></tr>\n";
      for (const auto& f : info.ChangedFiles) {
        // Count gives digits or "bin", so only the path needs escaping.
        h += "<tr><td>" + Escape(f.Path) + "</td><td class=\"num added\">" + Count(f.LinesAdded) +
             "</td><td class=\"num deleted\">" + Count(f.LinesDeleted) + "</td></tr>\n";
      }
      h += "</table>\n";
    }
    h += "<h2>Untracked files at build time</h2>\n";
    if (info.UntrackedFiles.empty()) {
      h += "<p>None.</p>\n";
    } else {
      h += "<ul>\n";
      for (const auto& f : info.UntrackedFiles) h += "<li>" + Escape(f) + "</li>\n";
      h += "</ul>\n";
    }
  }
  h += "</body>\n</html>\n";
  return h;
}

PageAnswer AnswerPage(const PageRequest& r, std::string_view serviceName, const Info& info) {
  PageAnswer answer;
  // Added before the token check, so that the refusal below carries it too.
  answer.Headers.emplace_back("X-Brindlemo-Service", std::string(serviceName));
  // Decided before the format is looked at: a refused caller gets the same plain text whichever
  // format it asked for.
  if (!authorized(r)) {
    // The server's ordinary not-found answer: the page stays hidden.
    answer.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.Status = 404;
    answer.Body = "404 page not found\n";
    return answer;
  }
  // Either condition is enough, so "format=html" together with an Accept header naming
  // application/json still gives JSON. The header is searched as plain text, without weighing its
  // preferences.
  if (r.Format == "json" || r.Accept.find("application/json") != std::string::npos) {
    answer.Headers.emplace_back("Content-Type", "application/json");
    answer.Body = RenderJson(info);
    return answer;
  }
  answer.Headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  answer.Body = RenderPage(info);
  return answer;
}

}  // namespace brindlemo::utils::buildinfo
