#pragma once
// Starting a download from a share link: the link's part before "#" goes to
// the service for the share's record, the key fragment after it stays here;
// the record is registered and started (magnet polling then adds the
// torrent). A download started from the command line ends the process with
// exit code 0 once it completes or its share stops, and with
// kExitDownloadFailed as soon as its share fails.
//
// DownloadFromUrl runs on the command-line task; its completion waiter runs
// on a task of the host's own.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "client/share/share_info.h"
#include "client/share/torrent_loading.h"
#include "utils/result.h"

namespace brindlemo::client {

// The first "&"-separated item of `fragment` that is a 32-byte value in
// URL-safe base64 without "=", unchanged; empty when none is.
std::string ExtractKeyFragment(std::string_view fragment);

// The exit code of a command-line download that failed (its data could not
// be written or verified, its name or key was refused).
inline constexpr int kExitDownloadFailed = 16;

struct DownloadFromUrlOptions {
  // Send 0 on the application's exit-code channel once the download
  // completes or its share stops (the command line's download).
  bool ExitWhenDone = true;
  // How long the exit waits for the completion report and the pending
  // bytes-left save.
  std::chrono::milliseconds SettleTimeout{5000};
};

Result<std::shared_ptr<ShareInfo>> DownloadFromUrl(ShareHost& host, const std::string& link,
                                                   DownloadFromUrlOptions options = {});

}  // namespace brindlemo::client
