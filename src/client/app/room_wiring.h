#pragma once
// What the desktop application hands the objects of the rooms below it when
// its start-up made their parts (database, service client, engine, storage
// layout): each function fills one room's deps from the application.
//
// Called by the application's Init; `app` must outlive what is made from
// the result.

#include "client/cloud/cloud_download.h"
#include "client/cloud/cloud_upload.h"
#include "client/share/torrent_loading.h"
#include "client/share/transfer_cleanup.h"

namespace brindlemo::client {

class ClientApp;

// The share host's parts, before the recorded shares are restarted through
// it.
ShareHostDeps ShareHostDepsFor(ClientApp& app);
// The application's folders, metainfo files and piece-completion store, and
// its registry and database.
TransferCleanupDeps TransferCleanupDepsFor(ClientApp& app);
CancelShareDeps CancelShareDepsFor(ClientApp& app);
// The pull: allowed unless BRINDLEMO_DISABLE_HTTP_DOWNLOAD is set, the
// lookup through the service client.
CloudDownloadConfig CloudDownloadConfigFor(ClientApp& app);
// The push: the service client for the hand-over, the share host's storage
// for the pieces.
CloudUploadConfig CloudUploadConfigFor(ClientApp& app);

}  // namespace brindlemo::client
