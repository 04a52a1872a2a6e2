/*
 * Turns a command line into one action of the client. The run function first tells the version and
 * shutdown commands from the default one, then looks for a manager of the chosen environment:
 * without one this process becomes the manager, otherwise it passes the job to the running one.
 * Outcomes leave as integers on the application's ExitCode channel, so a path that sends nothing
 * keeps the process alive. Flags must be parsed before logging is set up, and the environment must
 * be set before the manager lookup.
 */
#include "client/app/cli.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "client/localapi/browser_interaction.h"
#include "client/share/share_info.h"
#include "messages/local_api.h"
#include "utils/environment.h"
#include "utils/fail.h"
#include "utils/files.h"
#include "utils/logging_setup.h"
#include "utils/misc.h"
#include "utils/redact.h"

namespace brindlemo::client {

namespace {

// One variable per flag, shared by every set that defines the flag.
struct FlagValues {
  int port = -1;
  bool verbose = false;
  bool help = false;
  std::string environment = "live";
  bool shutdown = false;
  std::string cloudUploadToken;
  bool noEncryption = false;
};

constexpr const char* kPortUsage = "The port where the manager is running.";
constexpr const char* kNoEncryptionUsage =
    "Disable end-to-end encryption for this share. Shares are E2E-encrypted (BRE2) by default; the key lives in "
    "the share link's #fragment.";

// These helpers keep a flag's name, short letter and default the same in each set, which matters
// because the sets write to the same FlagValues fields.
void AddPort(FlagSet& f, FlagValues& v) { f.IntVar(&v.port, "port", 0, -1, kPortUsage); }
void AddVerbose(FlagSet& f, FlagValues& v) { f.BoolVar(&v.verbose, "verbose", 'v', false, "Verbose logging"); }
void AddHelp(FlagSet& f, FlagValues& v) { f.BoolVar(&v.help, "help", 'h', false, "Show help message"); }
void AddEnvironment(FlagSet& f, FlagValues& v) {
  f.StringVar(&v.environment, "environment", 'e', "live", "Environment");
  f.MarkHidden("environment");
}

void ErrLine(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

// Callers go on without checking for a failure, so they count on ExitProcess not returning. Code 2
// does not pass through the ExitCode channel.
void Parse(FlagSet& set, const std::vector<std::string>& args) {
  if (auto st = set.Parse(args); !st.ok()) {
    std::fputs(set.UsageText().c_str(), stderr);
    ErrLine(st.error().Text());
    utils::ExitProcess(2);
  }
}

// Links go through here before they reach a log or an error message, because the part after '#'
// can hold the share's key.
std::string WithoutFragment(const std::string& link) { return utils::RedactLink(link); }

// The channel has room for one code and the process ends with the first one received, so callers
// should send once and return at once.
void Send(ClientApp& app, int code) { app.ExitCode.TrySend(code); }

// The absolute form of a file argument. When the working folder cannot be
// read, says so, ends the call with code 7 and gives nothing.
std::optional<std::string> AbsoluteOrExit(ClientApp& app, const std::string& path) {
  // An absolute path is returned as given, without the cleaning below: "/a/../b" keeps its dots.
  if (!path.empty() && path.front() == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) {
    std::printf("Could not get absolute path:  %s\n", Error::FromErrno("getwd", errno).Text().c_str());
    Send(app, 7);
    return std::nullopt;
  }
  // Joined and cleaned like a slash-separated path ("a/../b" -> "b").
  return utils::JoinSlashPath({buf, path});
}

// Init comes before everything else because sharing, downloading and the last log line rely on
// what it starts. An existing file wins over a URL reading of the same argument. An empty argument
// falls through to the end and leaves an idle manager running.
void managerMode(ClientApp& app, const FlagValues& v, const std::string& arg) {
  app.Init();
  app.Log.Infof("Torrent client will listen on port {}", app.TorrentPort);
  if (utils::FileExists(arg)) {
    auto abs = AbsoluteOrExit(app, arg);
    if (!abs) return;
    const std::string& path = *abs;
    auto [reporter, finish] = NewSharePrepProgressBar();
    auto shared = app.shareFile(path, v.cloudUploadToken, !v.noEncryption, reporter);
    // Closed before the result is looked at, so the bar is finished on both paths before anything
    // else is printed.
    finish();
    if (!shared.ok()) {
      std::printf("Could not share file:  %s\n", shared.error().Text().c_str());
      Send(app, 8);
      return;
    }
    // An empty fragment means there is no key to show. The full link goes to stdout and not to
    // app.Log, since it contains the key.
    if (!shared->KeyFragment.empty()) {
      std::printf("Encrypted share link: %s/%s#%s\n", app.Env->ServerUrl.c_str(), shared->ShareUrl.c_str(),
                  shared->KeyFragment.c_str());
    }
    return;  // stays up as the manager
  }
  if (utils::IsURL(arg)) {
    utils::FailOnError(app.DownloadFromUrl(arg), "Could not start share from url: " + WithoutFragment(arg));
    return;  // the download's waiter ends the process
  }
  if (!arg.empty()) {
    std::printf("File not found:  %s\n", arg.c_str());
    Send(app, 7);
    return;
  }
  app.Log.Infof("Manager started on port {}", app.BrowserInteraction->Port);
}

// Hands the work to the manager on the given port and starts no subsystem here. Unlike manager
// mode, each path sends a code, as nothing in this process has to stay up: 0 when the request was
// accepted, 12 when there was no argument.
void thinClientMode(ClientApp& app, const FlagValues& v, const std::string& arg, int port) {
  if (utils::FileExists(arg)) {
    // The path must be absolute because the manager opens it, and its working folder may differ
    // from this one.
    auto abs = AbsoluteOrExit(app, arg);
    if (!abs) return;
    const std::string& path = *abs;
    const std::string id = NewProgressId();
    auto [reporter, finish] = NewSharePrepProgressBar();
    // The same id goes to the watcher and to the request, which ties the progress shown to this
    // share. Watching starts first so that early progress is not missed, and stops before finish
    // so that the bar gets no reports after it is closed.
    auto stop = WatchPrepareProgress(port, id, reporter);
    auto res = SendShareFileRequestWithProgress(port, path, v.cloudUploadToken, !v.noEncryption, id);
    stop();
    finish();
    if (!res.ok()) {
      app.Log.Errorf("Could not share file: {}", res.error().Text());
      Send(app, 8);
      return;
    }
    app.Log.Infof("Created new share: {}/{} for file {}", app.Env->ServerUrl, res->ShareUrl, path);
    if (!res->KeyFragment.empty()) {
      std::printf("Encrypted share link: %s/%s#%s\n", app.Env->ServerUrl.c_str(), res->ShareUrl.c_str(),
                  res->KeyFragment.c_str());
    }
    Send(app, 0);
    return;
  }
  if (utils::IsURL(arg)) {
    auto record = app.getShareInfo(arg);
    if (!record.ok()) {
      app.Log.Errorf("Could not get share info: {}", record.error().Text());
      Send(app, 13);
      return;
    }
    // The key is copied from the typed link into the record before ToJson, since the JSON is what
    // the manager receives. "x#abc" gives "abc"; "x#" gives an empty fragment and leaves the
    // record as it was.
    if (auto hash = arg.find('#'); hash != std::string::npos) {
      const std::string fragment = arg.substr(hash + 1);
      if (!fragment.empty()) (*record)->SetKeyFragment(fragment);
    }
    auto res = SendDownloadFileRequest(port, (*record)->ToJson());
    if (!res.ok()) {
      app.Log.Errorf("Could not start download: {}", res.error().Text());
      Send(app, 11);
      return;
    }
    app.Log.Infof("Download started. Check your browser for progress: {}", WithoutFragment(arg));
    Send(app, 0);
    return;
  }
  if (!arg.empty()) {
    std::printf("File not found:  %s\n", arg.c_str());
    Send(app, 7);
    return;
  }
  app.Log.Infof("Manager already running on port {}", port);
  Send(app, 12);
}

}  // namespace

// Returns true on every path; the outcome is the code sent: 0 for help or a stopped manager, 15
// when none is found, 14 when the request fails. Help is answered before any lookup.
bool doShutdown(ClientApp& app, bool help, const FlagSet& flags, const std::string& envName) {
  if (help) {
    ErrLine("Use this command to kill the brindlemo process.");
    ErrLine("Usage: brindlemo shutdown");
    std::fputs(flags.FlagUsages().c_str(), stderr);
    Send(app, 0);
    return true;
  }
  app.Env = utils::GetEnvironment(envName);
  auto port = FindRunningManagerPort(*app.Env);
  if (!port.ok()) {
    app.Log.Info("No manager running");
    Send(app, 15);
    return true;
  }
  if (auto res = SendShutdownRequest(*port); !res.ok()) {
    app.Log.Errorf("Could not shutdown manager: {}", res.error().Text());
    Send(app, 14);
    return true;
  }
  app.Log.Info("Manager shutdown");
  Send(app, 0);
  return true;
}

void run(ClientApp& app, std::vector<std::string> args) {
  // Pads the list to at least two entries, so that args[1] and begin() + 2 below are valid. An
  // empty list becomes {"brindlemo", ""}, which ends up as an empty argument.
  if (args.empty()) args.push_back("brindlemo");
  if (args.size() == 1) args.push_back("");
  FlagValues v;

  FlagSet defaults(args[0]);
  AddPort(defaults, v);
  AddVerbose(defaults, v);
  AddHelp(defaults, v);
  AddEnvironment(defaults, v);
  defaults.BoolVar(&v.shutdown, "shutdown", 0, false, "");
  defaults.MarkHidden("shutdown");
  defaults.StringVar(&v.cloudUploadToken, "cloud-upload-token", 'c', "", "Token to use for cloud uploads.");
  defaults.BoolVar(&v.noEncryption, "no-encryption", 0, false, kNoEncryptionUsage);

  FlagSet shutdownSet("kill-manager");
  AddPort(shutdownSet, v);
  AddVerbose(shutdownSet, v);
  AddHelp(shutdownSet, v);
  AddEnvironment(shutdownSet, v);

  FlagSet versionSet("version");
  AddHelp(versionSet, v);

  // A command word counts only in first place: in "brindlemo -v version" the word is parsed as a
  // file or URL argument.
  const std::string& command = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "version") {
    Parse(versionSet, rest);
    if (v.help) {
      ErrLine("Shows the version of the client executable.");
      ErrLine("Usage: brindlemo version");
      std::fputs(versionSet.FlagUsages().c_str(), stderr);
    } else {
      std::printf("%s\n", messages::kClientVersion);
    }
    Send(app, 0);
    return;
  }
  if (command == "shutdown") {
    Parse(shutdownSet, rest);
    utils::InitClientLogging(v.verbose, utils::LogFilePath());
    doShutdown(app, v.help, shutdownSet, v.environment);
    return;
  }

  Parse(defaults, std::vector<std::string>(args.begin() + 1, args.end()));
  // The flag is known only after the default set has parsed. It is then taken out because
  // shutdownSet does not define it: {"brindlemo", "--shutdown", "-v"} leaves {"-v"} for the second
  // parse.
  if (v.shutdown) {
    auto without = RemoveFromList(args, "--shutdown");
    Parse(shutdownSet, std::vector<std::string>(without.begin() + 1, without.end()));
    doShutdown(app, v.help, shutdownSet, v.environment);
    return;
  }
  if (v.help) {
    ErrLine("Share a file or download from an urls.");
    ErrLine("Usage: brindlemo <file|url> [arguments]");
    std::fputs(defaults.FlagUsages().c_str(), stderr);
    Send(app, 0);
    return;
  }

  utils::InitClientLogging(v.verbose, utils::LogFilePath());
  app.Env = utils::GetEnvironment(v.environment);
  // The logger made at construction predates the logging set-up, so it is derived again here,
  // before either mode writes to it.
  app.Log = utils::Log();
  // A command line of flags only counts as an empty first argument.
  const std::string arg = defaults.Args().empty() ? std::string() : defaults.Args().front();
  // A failed lookup is not reported as an error: it means that this process takes the manager's
  // role.
  auto port = FindRunningManagerPort(*app.Env);
  if (!port.ok()) {
    managerMode(app, v, arg);
  } else {
    thinClientMode(app, v, arg, *port);
  }
}

}  // namespace brindlemo::client
