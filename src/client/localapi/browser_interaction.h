#pragma once
// BrowserInteraction: the manager's local HTTP API on 127.0.0.1, used by the
// service's web page in the user's browser and by later command-line
// invocations. It owns the HTTP server, the route table, the wrapper every
// API route passes (CORS headers, origin rule, Host check, caller-user
// check, OPTIONS) and the prepare-progress registry.
//
// Owned by the application object, which sets `App` before Start
// and keeps it alive until Close. Start and Close run on the application's
// start-up and stop tasks; route operations run on the server's connection
// tasks, concurrently with each other and with the rest of the manager.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/localapi/api_app.h"
#include "client/localapi/request.h"
#include "client/share/prepare_progress.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils_web/http.h"

namespace brindlemo::client::localapi {

class HttpServer;

// The local API's ports, in the order the manager tries them and the command
// line probes them: 8042 to 8118 in steps of 4.
const std::vector<int>& managerPorts();

// An API operation: writes its whole answer and returns Ok, or returns an
// error before writing anything (the wrapper then writes the error answer).
using Operation = std::function<Status(utils_web::ResponseWriter&, const Request&)>;

class BrowserInteraction {
 public:
  explicit BrowserInteraction(utils::Entry log);
  ~BrowserInteraction();
  BrowserInteraction(const BrowserInteraction&) = delete;
  BrowserInteraction& operator=(const BrowserInteraction&) = delete;

  // Set by the application before Start; outlives this object's serving.
  ApiApp* App = nullptr;
  // The port chosen by Start; -1 before. Written before serving starts.
  int Port = -1;
  utils::Entry Log;
  prepareProgressRegistry prepareProgress;
  // Serialises the register-file operation.
  std::mutex registerFileMu;

  // Registers the routes, binds the first free port of `managerPorts` (a port
  // that looked free but cannot be bound is passed over) and starts serving.
  // With no port left: fatal line "Could not find an open port" (exit 1).
  void Start();
  // Like Start over a given port list; returns the error instead of ending the
  // process. Used by Start and by tests.
  Status StartOn(const std::vector<int>& ports);
  // Closes the listener and every open connection; nothing before Start.
  void Close();

  // Wraps an operation in the request steps (log line, CORS headers, origin
  // rule, Host check, caller-user check, OPTIONS, error answer).
  Handler HandleReq(Operation op);
  void EnableCors(utils_web::ResponseWriter& w, const Request& r);
  bool originAllowed(const std::string& origin) const;
  // Whether the process on the other end of the connection runs as the
  // manager's user. `remoteAddr` is "127.0.0.1:<caller port>".
  bool CheckUID(const std::string& remoteAddr) const;
  // Whether the Host header names this server: 127.0.0.1 or localhost with
  // the manager's own port. A browser page of another site that resolves
  // its own name to 127.0.0.1 sends its own name and is refused.
  bool hostAllowed(const std::string& host) const;

  // Dispatches one request through the route table (what the server calls).
  void ServeHTTP(utils_web::ResponseWriter& w, const Request& r);
  // Adds or replaces the operation of an API route (wrapped).
  void SetRoute(const std::string& path, Operation op);

  // Operations.
  Status Ping(utils_web::ResponseWriter& w, const Request& r);
  Status Shutdown(utils_web::ResponseWriter& w, const Request& r);
  Status PrepareProgress(utils_web::ResponseWriter& w, const Request& r);
  Status Upload(utils_web::ResponseWriter& w, const Request& r);

 private:
  struct Route {
    std::string path;
    Handler handler;
  };
  void registerRoutes();
  const Handler* match(const std::string& path) const;

  std::mutex routes_mu_;
  // Guarded by routes_mu_.
  std::vector<Route> routes_;

  std::unique_ptr<HttpServer> httpServer;

  std::mutex tasks_mu_;
  // Guarded by tasks_mu_: the delayed-exit tasks of the shutdown route.
  std::vector<std::thread> tasks_;
};

}  // namespace brindlemo::client::localapi
