#pragma once
// The version page: which build is running (commit, branch, build time and
// the state of the source tree at build time), served on the local API's
// port at /version to a caller that presents STATUS_SERVER_TOKEN. Every
// other caller gets an ordinary 404, so the page's existence is not
// revealed; every answer names the service in "X-Brindlemo-Service".
//
// The facts come from files built into the executable (embedded_data.h),
// read once per process. Everything here is safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace brindlemo::utils::buildinfo {

struct ChangedFile {
  std::string Path;
  std::optional<int64_t> LinesAdded;    // absent for a binary file
  std::optional<int64_t> LinesDeleted;  // absent for a binary file
};

struct Info {
  bool Generated = false;  // false: the build produced no facts
  std::string Commit;
  std::string CommitShort;
  std::string Branch;
  std::string CommitDate;
  std::string CommitSubject;
  std::string BuildTime;
  bool Dirty = false;
  std::vector<ChangedFile> ChangedFiles;
  std::vector<std::string> UntrackedFiles;
};

void to_json(Json& j, const ChangedFile& f);
Status FromJson(const Json& j, ChangedFile& f);
void to_json(Json& j, const Info& info);
Status FromJson(const Json& j, Info& info);

// The facts from a set of built-in files (name -> bytes or none):
// build_info.json when it decodes and says generated, else default.json
// when it decodes, else empty facts.
using FileSource = std::optional<std::string_view> (*)(std::string_view name);
Info LoadInfo(FileSource files);

// The executable's facts, read once on first use; a copy.
Info Get();

// What the page reads of a request.
struct PageRequest {
  std::string TokenHeader;  // "X-Version-Token", "" when absent
  std::string TokenQuery;   // query parameter "token"
  std::string Format;       // query parameter "format"
  std::string Accept;       // "Accept" header
};

template <class Req>
PageRequest PageRequestOf(const Req& r) {
  return PageRequest{r.HeaderValue("X-Version-Token"), r.QueryValue("token"), r.QueryValue("format"),
                     r.HeaderValue("Accept")};
}

// Whether the request carries the right token. A non-empty header decides
// alone (a wrong header is not rescued by the query).
bool authorized(const PageRequest& r);

// The HTML page for the facts, every value escaped.
std::string RenderPage(const Info& info);
// The JSON answer: two-space indentation and a final line break.
std::string RenderJson(const Info& info);

// The answer to one request to the page: its headers in the order they are
// set, its status and its body.
struct PageAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};
PageAnswer AnswerPage(const PageRequest& r, std::string_view serviceName, const Info& info);

// Answers one request to the page with the given facts on a writer offering
// SetHeader(name, value), WriteHeader(status) and Write(bytes), such as the
// local API's response writer.
template <class Writer>
void ServePage(Writer& w, const PageRequest& r, std::string_view serviceName, const Info& info) {
  PageAnswer answer = AnswerPage(r, serviceName, info);
  for (auto& [name, value] : answer.Headers) w.SetHeader(std::move(name), std::move(value));
  if (answer.Status != 200) w.WriteHeader(answer.Status);
  w.Write(answer.Body);
}
// The same with the executable's facts.
template <class Writer>
void ServePage(Writer& w, const PageRequest& r, std::string_view serviceName) {
  ServePage(w, r, serviceName, Get());
}

// Mounts the page at `path` of a multiplexer offering
// `Handle(path, handler)` with handlers of (Writer&, const Req&), where
// Writer is as ServePage takes it and Req has HeaderValue and QueryValue.
// The page does its own token check and wants no other wrapper.
template <class Mux>
void RegisterAt(Mux& mux, const std::string& path, std::string serviceName) {
  mux.Handle(path, [serviceName = std::move(serviceName)](auto& w, const auto& r) {
    ServePage(w, PageRequestOf(r), serviceName);
  });
}

// The page at "/version".
template <class Mux>
void Register(Mux& mux, std::string serviceName) {
  RegisterAt(mux, "/version", std::move(serviceName));
}

}  // namespace brindlemo::utils::buildinfo
