#include "client/share/download_start.h"

#include <fmt/format.h>

#include "client/share/share_host_app.h"
#include "client/store/storage_layout.h"

namespace brindlemo::client {

std::string ExtractKeyFragment(std::string_view fragment) {
  size_t start = 0;
  for (;;) {
    size_t amp = fragment.find('&', start);
    std::string_view item = fragment.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty() && item.find('=') == std::string_view::npos) {
      auto key = DecodeKeyFragment(item);
      if (key.ok() && key->size() == 32) return std::string(item);
    }
    if (amp == std::string_view::npos) return "";
    start = amp + 1;
  }
}

Result<std::shared_ptr<ShareInfo>> DownloadFromUrl(ShareHost& host, const std::string& link,
                                                   DownloadFromUrlOptions options) {
  const size_t hash = link.find('#');
  const std::string before = link.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : link.substr(hash + 1);
  const std::string key = ExtractKeyFragment(fragment);
  auto log = host.Logger();
  log.WithField("event", "download_requested")
      .WithField("share_url", before)
      .WithField("has_key", !key.empty())
      .Info("Download requested");
  if (!host.Engine()) return Error("the torrent client is not running");

  auto* server = host.Deps().Server;
  if (!server) return Error("no service client");
  auto resp = server->getShareInfo(before, "");
  if (!resp.ok()) {
    log.Errorf("Could not get share info: {}", resp.error().Text());
    return resp.error();
  }
  auto share = NewShareInfoFromResponse(*resp, host.NewShareEnv());
  // The link of a share this manager already holds (restored from the
  // database after an interrupted download) resumes that record: it keeps
  // the base nonce and header slot learned from piece 0, and its row.
  std::shared_ptr<ShareInfo> held = host.GetShare(share->GetShareUrl());
  if (held) {
    share = held;
    log.WithField("event", "download_resumed").Infof("Resuming the download of {}", share->GetShareUrl());
  }
  if (!key.empty()) {
    if (!held || share->GetKeyFragment().empty()) {
      share->SetKeyFragment(key);
      share->SetIsEncrypted(true);
    } else if (share->GetKeyFragment() != key) {
      log.Warn("the link's key differs from the key of the share being resumed; keeping the share's own key");
    }
  }
  if (share->GetIsEncrypted() && share->GetKeyFragment().empty() && host.Deps().EncryptedShareRequiresKey) {
    return Error(fmt::format(
        "share {} is encrypted but no key fragment is available \u2014 the full share link (including the part "
        "after #) is required",
        share->GetShareUrl()));
  }

  if (options.ExitWhenDone) {
    auto done = share->OnDownloadComplete();
    const auto settle = options.SettleTimeout;
    host.Go([&host, share, done, settle] {
      if (WaitAny({done.get(), &host.Stopping()}) != 0) return;
      auto completed = done->TryReceive();
      if (auto failure = share->Failure()) {
        // Ends at once: nothing was reported and nothing more can happen.
        host.Logger().Errorf("Download failed: {}", failure->Text());
        if (auto* app = host.Deps().App) app->Exit(kExitDownloadFailed);
        return;
      }
      if (completed && *completed) {
        host.Logger().Info("Download complete");
        // The process ends right after this: the finished count and the
        // completion report must not be lost with it. Saving here waits for
        // a save already under way and writes the final count, so the
        // periodic saver's pending turn has nothing left to add.
        share->SetDBLeft(0);
        share->SaveToDb();
        if (!host.WaitCompletionReported(share->GetInfoHash(), settle)) {
          host.Logger().Warn("download_completed report still pending at exit");
        }
      }
      if (auto* app = host.Deps().App) app->Exit(0);
    });
  }
  share->InformServerOnComplete();
  if (!held) {
    host.RegisterFile(share);
  } else {
    share->SaveToDb();
    if (share->IsStopped()) share->Start();
  }
  return share;
}

}  // namespace brindlemo::client
