/*
 * Stands in for the application behind the routes, so tests can steer each outcome and inspect
 * each request. Tests set the public fields beforehand to choose errors and canned answers, then
 * read the recorded arguments afterwards. A preparation begins in StartShare, which hands back a
 * FakePending; its Finish then blocks until the test fires release, so a half-done share can be
 * observed. With autoFinish that wait is released in advance and the share registers itself.
 */
#pragma once
// A fake of what the local API's routes need from the application: a share
// registry in a map, share creation whose background half the test
// releases by hand, a canned service look-up, and recorded cancels and
// opens. Shared by the route tests and the browser test.
//
// Owned by the test; every operation is safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/localapi/routes_host.h"
#include "client/share/share_info.h"
#include "utils/sync.h"

namespace brindlemo::client::localapi::testing {

inline const std::string kPeerId = "brndAAAAAAAAAAAAAAAA";

inline std::shared_ptr<ShareInfo> MakeShare(const std::string& shareUrl, const std::string& name,
                                     const std::string& uploaderToken = "", const std::string& keyFragment = "") {
  auto share = ShareInfo::New(ShareEnv{});
  share->EditFields([&](ShareFields& f) {
    f.ShareUrl = shareUrl;
    f.FileName = name;
    f.UploaderToken = uploaderToken;
    f.KeyFragment = keyFragment;
  });
  return share;
}

// A share preparation the test releases by hand.
class FakePending : public PendingTransfer {
 public:
  FakePending(std::shared_ptr<ShareInfo> share, RouteProgressFunc progress)
      : share_(std::move(share)), progress_(std::move(progress)) {}
  std::shared_ptr<ShareInfo> Share() const override { return share_; }
  // Firing hashing after the first report lets a test wait for it and know that 5 of 10 has been
  // reported. Set result and throwText before firing release, because they are read right after
  // the wait. A throw takes precedence over result, and onFinished runs only when neither fails.
  Status Finish() override {
    progress_({"Hashing", 5, 10});
    hashing.Fire();
    release.Wait();
    progress_({"Done", 0, 0});
    if (throwText) throw std::runtime_error(*throwText);
    if (result.ok() && onFinished) onFinished(share_);
    return result;
  }
  Notification hashing;
  Notification release;
  Status result = Ok();
  std::optional<std::string> throwText;
  // Runs when Finish succeeds (the browser test registers the share).
  std::function<void(const std::shared_ptr<ShareInfo>&)> onFinished;

 private:
  std::shared_ptr<ShareInfo> share_;
  RouteProgressFunc progress_;
};

class FakeHost : public RoutesHost {
 public:
  std::string EnvName() const override { return "test"; }
  std::string PeerId() const override { return peerId; }

  Result<std::unique_ptr<PendingTransfer>> StartShare(const std::string& path, const std::string& token, bool encrypt,
                                                      RouteProgressFunc progress) override {
    std::lock_guard lock(mu);
    // Recorded before the error check, so a refused start can be inspected too.
    startArgs = {path, token, encrypt ? "encrypt" : "plain"};
    if (startError) return *startError;
    auto p = std::make_unique<FakePending>(MakeShare("s1", "f.bin", "ut", encrypt ? "kf" : ""), progress);
    // The caller owns the object once it is returned, so this plain pointer is good only while the
    // caller keeps it.
    pending = p.get();
    if (autoFinish) {
      // Runs later, from Finish. Registering right here would lock mu a second time in the same
      // thread.
      p->onFinished = [this](const std::shared_ptr<ShareInfo>& share) { (void)RegisterFile(share); };
      p->release.Fire();
    }
    return std::unique_ptr<PendingTransfer>(std::move(p));
  }
  Result<std::shared_ptr<ShareInfo>> ShareFile(const std::string& path, const std::string& token, bool encrypt,
                                               RouteProgressFunc progress) override {
    // Unlike StartShare, this completes within the call and leaves the share unregistered. It does
    // not hold mu, so duringShareFile may call the registry methods. The hook runs even when
    // startError is set.
    if (progress) progress({"Hashing", 1, 2});
    if (duringShareFile) duringShareFile();
    if (startError) return *startError;
    return MakeShare("s2", "g.bin", "ut2", encrypt ? "kf2" : "");
  }
  Result<std::shared_ptr<ShareInfo>> FetchShareFromServer(const std::string& shareUrl) override {
    fetched.push_back(shareUrl);
    if (fetchError) return *fetchError;
    // The id comes from fetchedId and not from the requested URL, so the two can differ.
    auto share = MakeShare(fetchedId, "movie.mkv");
    share->SetIsEncrypted(fetchedEncrypted);
    return share;
  }
  std::shared_ptr<ShareInfo> GetSharedFile(const std::string& id) const override {
    std::lock_guard lock(mu);
    auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const override {
    std::lock_guard lock(mu);
    // The pointers are copied out under the lock, in share URL order, and keep their shares alive
    // after it is released.
    std::vector<std::shared_ptr<ShareInfo>> out;
    for (const auto& [k, v] : registry) out.push_back(v);
    return out;
  }
  std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& ih) const override {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : registry) {
      if (v->GetInfoHash() == ih) return v;
    }
    return nullptr;
  }
  Status RegisterFile(const std::shared_ptr<ShareInfo>& share) override {
    std::lock_guard lock(mu);
    // Registering the same share URL again replaces the earlier entry.
    registry[share->GetShareUrl()] = share;
    return Ok();
  }
  Status CancelShare(const std::string& shareUrl) override {
    // Only the request is recorded; the share stays in the registry.
    cancelled.push_back(shareUrl);
    return cancelError ? Status(*cancelError) : Ok();
  }
  std::string GetDownloadDir() const override { return "/home/u/Downloads"; }
  std::string HomeDir() const override { return home; }
  Status OpenInDefaultApp(const std::string& path) override {
    // Nothing is launched; a test reads the path from this list.
    opened.push_back(path);
    return Ok();
  }

  void Add(const std::shared_ptr<ShareInfo>& share) { (void)RegisterFile(share); }

  // Mutable so that the const look-ups can lock it.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<ShareInfo>> registry;  // guarded by mu
  std::string peerId = kPeerId;
  std::string home = "/nonexistent-home";
  std::vector<std::string> startArgs;
  std::optional<Error> startError;
  // Set by the latest successful StartShare and not owned; null until then.
  FakePending* pending = nullptr;
  // Preparations finish on their own and register their share.
  bool autoFinish = false;
  std::function<void()> duringShareFile;
  std::vector<std::string> fetched;
  std::optional<Error> fetchError;
  std::string fetchedId = "abc";
  bool fetchedEncrypted = false;
  std::vector<std::string> cancelled;
  std::optional<Error> cancelError;
  std::vector<std::string> opened;
};

}  // namespace brindlemo::client::localapi::testing
