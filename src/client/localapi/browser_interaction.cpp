/*
 * Answers a web page's requests to the local client over HTTP on 127.0.0.1. StartOn binds the
 * first port it can get and passes requests to ServeHTTP, which looks the path up in a route table
 * and runs a copy of the handler found. HandleReq wraps an operation so that origin, Host and the
 * caller's user id are checked before it runs, and a failed Status becomes an error answer. The
 * table is filled on first use under routes_mu_, while shutdown tasks are kept under tasks_mu_.
 * Port must be set before serving starts, because the Host and user checks compare against it.
 */
#include "client/localapi/browser_interaction.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "client/localapi/http_server.h"
#include "client/localapi/routes_profiling.h"
#include "messages/local_api.h"
#include "messages/success_response.h"
#include "utils/buildinfo/buildinfo.h"
#include "utils/caller.h"
#include "utils/json.h"
#include "utils/net.h"
#include "utils/text.h"
#include "utils_web/json_routines.h"

namespace brindlemo::client::localapi {

namespace {

// The shutdown route answers first and ends the process this much later, so
// the answer reaches the caller.
constexpr std::chrono::milliseconds kShutdownDelay{50};

// The service's domain: the host of the live server URL.
std::string ServiceDomain() {
  std::string url = BRINDLEMO_LIVE_SERVER_URL;
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/:"));
}

// Stands in for a route that has no operation. HandleReq runs its usual checks first and then
// turns this error into the answer; SetRoute can put a real operation in its place.
Operation NotAvailable(std::string what) {
  return [what = std::move(what)](utils_web::ResponseWriter&, const Request&) -> Status {
    return Error(what + " is not available in this build yet");
  };
}

}  // namespace

const std::vector<int>& managerPorts() {
  static const std::vector<int> ports = [] {
    std::vector<int> p;
    // Both ends are included: 8042, 8046 and so on up to 8118, which makes 20 ports, tried in this
    // order by Start.
    for (int port = 8042; port <= 8118; port += 4) p.push_back(port);
    return p;
  }();
  return ports;
}

BrowserInteraction::BrowserInteraction(utils::Entry log) : Log(std::move(log)) {}

BrowserInteraction::~BrowserInteraction() {
  // Serving is closed before the join because a Shutdown request adds to tasks_. A std::thread
  // destroyed while still joinable would terminate the process.
  Close();
  std::lock_guard lock(tasks_mu_);
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

// SetRoute, ServeHTTP and StartOn each call this, and whichever comes first fills the table; later
// calls find it filled and return. It locks routes_mu_ itself, so a caller must not hold that
// lock.
void BrowserInteraction::registerRoutes() {
  auto op = [this](Status (BrowserInteraction::*f)(utils_web::ResponseWriter&, const Request&)) {
    return Operation([this, f](utils_web::ResponseWriter& w, const Request& r) { return (this->*f)(w, r); });
  };
  std::lock_guard lock(routes_mu_);
  if (!routes_.empty()) return;
  auto add = [this](std::string path, Handler h) { routes_.push_back({std::move(path), std::move(h)}); };
  add("/create-transfer", HandleReq(NotAvailable("create-transfer")));
  add("/prepare-progress", HandleReq(op(&BrowserInteraction::PrepareProgress)));
  add("/register-file", HandleReq(NotAvailable("register-file")));
  add("/stop-share", HandleReq(NotAvailable("stop-share")));
  add("/file-status", HandleReq(NotAvailable("file-status")));
  add("/status", HandleReq(NotAvailable("status")));
  add("/open-file", HandleReq(NotAvailable("open-file")));
  add("/open-directory", HandleReq(NotAvailable("open-directory")));
  add("/", HandleReq(op(&BrowserInteraction::Ping)));
  add("/ping", HandleReq(op(&BrowserInteraction::Ping)));
  add("/shutdown", HandleReq(op(&BrowserInteraction::Shutdown)));
  add("/upload", HandleReq(op(&BrowserInteraction::Upload)));
  add("/browseFiles", HandleReq(NotAvailable("browseFiles")));
  add("/set-tracker-params", HandleReq(NotAvailable("set-tracker-params")));
  // The version page checks its own token and carries no CORS headers.
  add("/version", [](utils_web::ResponseWriter& w, const Request& r) {
    utils::buildinfo::ServePage(w, utils::buildinfo::PageRequestOf(r), "brindlemo-client");
  });
  // The profiling pages pass the Host and caller checks only (no CORS
  // headers); a refused caller gets the wrapper's refusal.
  for (const std::string& path : ProfilingPaths()) {
    add(path, [this](utils_web::ResponseWriter& w, const Request& r) {
      if (!hostAllowed(r.HeaderValue("Host")) || !CheckUID(r.RemoteAddr)) {
        utils_web::HandleError(w, Error("user id of browser does not match user id of background process"),
                               "Connection not allowed");
        return;
      }
      ServeProfiling(w, r);
    });
  }
}

void BrowserInteraction::SetRoute(const std::string& path, Operation op) {
  // The built-in routes must go in first: registerRoutes leaves a non-empty table alone, so a
  // route added before it would keep all of them out.
  registerRoutes();
  Handler h = HandleReq(std::move(op));
  std::lock_guard lock(routes_mu_);
  // An existing path is replaced in place. A second entry for it would never be chosen, since
  // match keeps the first of two equally long hits.
  for (auto& r : routes_) {
    if (r.path == path) {
      r.handler = std::move(h);
      return;
    }
  }
  routes_.push_back({path, std::move(h)});
}

// A route ending in '/' matches as a prefix, others only exactly, and the longest hit wins. So
// "/status" beats "/", while "/status/x" falls back to "/" and is answered by Ping. Call it with
// routes_mu_ held; the pointer points into routes_ and may dangle after the lock is released.
const Handler* BrowserInteraction::match(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    const bool subtree = !r.path.empty() && r.path.back() == '/';
    const bool hit = subtree ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path;
    if (hit && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best ? &best->handler : nullptr;
}

void BrowserInteraction::ServeHTTP(utils_web::ResponseWriter& w, const Request& r) {
  registerRoutes();
  Handler h;
  {
    // The handler is copied so that it runs without the lock: a slow request does not hold up
    // others, and SetRoute may replace the route meanwhile.
    std::lock_guard lock(routes_mu_);
    if (const Handler* found = match(r.Path)) h = *found;
  }
  if (h) {
    h(w, r);
  } else {
    // The "/" route catches any path that starts with '/', so only paths such as "*" or an empty
    // one end here.
    w.WriteHeader(404);
  }
}

// One server object tries the ports in turn, so a failed Listen must leave it fit for another try.
// It is moved into httpServer only on success, right before the loop is left.
Status BrowserInteraction::StartOn(const std::vector<int>& ports) {
  registerRoutes();
  HttpServer::Options options;
  options.header_timeout = std::chrono::seconds(30);
  auto server = std::make_unique<HttpServer>(
      [this](utils_web::ResponseWriter& w, const Request& r) { ServeHTTP(w, r); }, options);
  for (int port : ports) {
    if (utils::IsPortOpen(port)) continue;
    // Another program may take the port between the probe and the bind;
    // then the next port is tried, so the port reported is the one served.
    if (auto st = server->Listen("127.0.0.1", port); !st.ok()) {
      Log.Debugf("could not listen on port {}: {}", port, st.error().Text());
      continue;
    }
    // Set before Serve, as hostAllowed and CheckUID read it from the first request on.
    Port = port;
    httpServer = std::move(server);
    httpServer->Serve();
    if (App && App->NoAuth()) Log.Warn("NO_AUTH is on: the local API serves callers of any user");
    return Ok();
  }
  return Error("Could not find an open port");
}

void BrowserInteraction::Start() {
  if (auto st = StartOn(managerPorts()); !st.ok()) {
    Log.Fatal("Could not find an open port");
  }
}

void BrowserInteraction::Close() {
  // Nothing was served unless StartOn succeeded. httpServer stays set afterwards, so the
  // destructor closes it again after an explicit Close.
  if (!httpServer) return;
  if (auto st = httpServer->Close(); !st.ok()) Log.Errorf("{}", st.error().Text());
}

Handler BrowserInteraction::HandleReq(Operation op) {
  return [this, op = std::move(op)](utils_web::ResponseWriter& w, const Request& r) {
    Log.Debugf("handling request {}", r.RequestURI);
    // The CORS headers go on before any check, so that refusals and preflight answers carry them
    // too; without them a browser hides the answer from the page.
    EnableCors(w, r);
    const std::string origin = r.HeaderValue("Origin");
    // A request without an Origin header passes here and is judged by Host and user id alone.
    if (!origin.empty() && !originAllowed(origin)) {
      utils_web::HandleError(w, Error("origin " + origin + " is not allowed"), "Connection not allowed");
      return;
    }
    const std::string host = r.HeaderValue("Host");
    if (!hostAllowed(host)) {
      Log.Warnf("Refusing request for host {}", Quote(host));
      utils_web::HandleError(w, Error("host " + Quote(host) + " is not allowed"), "Connection not allowed");
      return;
    }
    if (!CheckUID(r.RemoteAddr)) {
      utils_web::HandleError(w, Error("user id of browser does not match user id of background process"),
                  "Connection not allowed");
      return;
    }
    // A preflight is answered only after the checks and never reaches the operation.
    if (r.Method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    if (auto st = op(w, r); !st.ok()) utils_web::HandleError(w, st.error(), "error handling request");
  };
}

void BrowserInteraction::EnableCors(utils_web::ResponseWriter& w, const Request& r) {
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Origin, Accept, Content-Type, X-Requested-With, X-CSRF-Token");
  w.SetHeader("Access-Control-Allow-Private-Network", "true");
  const std::string origin = r.HeaderValue("Origin");
  if (originAllowed(origin)) {
    // The caller's own origin is echoed because the header can name just one, while several are
    // allowed.
    w.SetHeader("Access-Control-Allow-Origin", origin);
  } else {
    Log.Warnf("Not setting CORS header on connection from origin: {}", origin);
  }
}

bool BrowserInteraction::originAllowed(const std::string& origin) const {
  static const std::string domain = ServiceDomain();
  if (origin == "http://" + domain || origin == "https://" + domain || origin == BRINDLEMO_SECOND_DOMAIN) {
    return true;
  }
  // The leading dot keeps the match on a label boundary: for domain a.b, an origin ending in x.a.b
  // passes and one ending in xa.b does not.
  const std::string suffix = "." + domain;
  if (origin.size() > suffix.size() && origin.compare(origin.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  std::string env = App ? App->EnvName() : "";
  // No application or no selected environment counts as live, so the local development origins
  // below need an environment that is explicitly something else.
  if (env.empty()) env = "live";
  if (env == "live") return false;
  if (origin == "http://127.0.0.1:8000" || origin == "http://localhost:8000") return true;
  // The variable replaces the default origin rather than adding to it.
  const char* extra = std::getenv("EXTRA_CORS_HOST");
  return origin == (extra ? std::string(extra) : std::string("http://localhost:8080"));
}

// The port is part of the comparison: with Port 8046, "localhost:8046" passes and plain
// "localhost" does not.
bool BrowserInteraction::hostAllowed(const std::string& host) const {
  const std::string port = std::to_string(Port);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// Compares the user owning the caller's end of the connection with this process's user. Whatever
// cannot be parsed or looked up is refused; NO_AUTH skips the whole check.
bool BrowserInteraction::CheckUID(const std::string& remoteAddr) const {
  if (App && App->NoAuth()) return true;
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:5000"
  // gives port 5000 and, once the brackets are off, "::1".
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string::npos) {
    Log.Warnf("no ':' found in remote address: {}", remoteAddr);
    return false;
  }
  const std::string port_text = remoteAddr.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // strtol returns 0 for empty text and stops quietly at the first non-digit, so both cases are
  // tested here.
  if (port_text.empty() || *end != '\0') {
    Log.Warnf("could not convert remote port to int: {} {}", port_text, remoteAddr);
    return false;
  }
  std::string ip = remoteAddr.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  // The caller's socket is the one whose local end is the caller's address
  // and whose remote end is this server.
  if (port < 0 || port > 65535) {
    Log.Warnf("could not convert remote port to int: {} {}", port_text, remoteAddr);
    return false;
  }
  // The cast relies on the range check above: 65536 would wrap to 0.
  auto owner = utils::LookupConnectionOwner(utils::Endpoint{"127.0.0.1", static_cast<uint16_t>(Port)},
                                            utils::Endpoint{ip, static_cast<uint16_t>(port)});
  if (!owner.ok()) {
    Log.Warnf("could not get pid from port: {}. Not allowing connection", owner.error().Text());
    return false;
  }
  // User ids are compared: two accounts can share a name across systems,
  // an id is what the kernel checks.
  if (owner->uid != utils::CurrentUserId()) {
    Log.Warnf("user of browser ({}) does not match user running this process ({}). Not allowing connection",
              owner->user_name, utils::GetUserName());
    return false;
  }
  return true;
}

Status BrowserInteraction::Ping(utils_web::ResponseWriter& w, const Request&) {
  messages::PingResponse res;
  res.Success = true;
  res.AppName = messages::kManagerAppName;
  res.AppVersion = messages::kClientVersion;
  res.User = utils::GetUserName();
  // Without an application the ping still succeeds, with an empty environment and peer id.
  res.Env = App ? App->EnvName() : "";
  res.PeerId = App ? App->PeerId() : "";
  return utils_web::WriteJsonResponse(w, res);
}

Status BrowserInteraction::Shutdown(utils_web::ResponseWriter& w, const Request&) {
  // The task captures this pointer instead of the object, so it touches no member after its delay.
  // Without an application the answer is still a success, but nothing exits.
  ApiApp* app = App;
  if (app) app->Logger().Info("Received shutdown request");
  {
    std::lock_guard lock(tasks_mu_);
    // The thread is kept in tasks_ rather than detached, so the destructor can wait for it.
    tasks_.emplace_back([app] {
      std::this_thread::sleep_for(kShutdownDelay);
      if (app) app->Exit(10);
    });
  }
  return utils_web::WriteJsonResponse(w, messages::SuccessResponse{true, "", "", ""});
}

Status BrowserInteraction::PrepareProgress(utils_web::ResponseWriter& w, const Request& r) {
  return ServePrepareProgress(w, r.QueryValue("id"), prepareProgress);
}

Status BrowserInteraction::Upload(utils_web::ResponseWriter&, const Request&) { return Ok(); }

}  // namespace brindlemo::client::localapi
