/*
 * Drives a share record through starting, stopping, binding a torrent, completing, saving its
 * bytes-left count and refreshing from the service. The tests call the record directly, steer it
 * through a fake torrent, service, store and application, and then read what those fakes recorded.
 * Period limits are tested by advancing the fixture's fake clock, while background tasks are
 * awaited through notifications or polling. Where a test must show that a task did nothing, or did
 * it once, it generally stops the share and joins its tasks before counting, so a late effect
 * cannot slip past the check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/share/share_info.h"
#include "share/share_fakes.h"
#include "support/fake_engine.h"

namespace brindlemo::client {
namespace {

using brindlemo::testing::FakeClient;
using brindlemo::testing::FakeTorrent;
using testing::Eventually;
using namespace std::chrono_literals;

// Generous bound for a notification that must arrive; tests pass in
// milliseconds and fail only on a missed wake-up.
constexpr auto kWait = 5s;

// The wait yields the index of the ready channel, so with one channel 0 means ready and anything
// else becomes nullopt. Callers must compare the whole optional: an answer of false is different
// from no answer within the timeout.
std::optional<bool> ReceiveFor(Channel<bool>& ch, Duration timeout = kWait) {
  if (WaitAnyFor({&ch}, timeout) != 0) return std::nullopt;
  return ch.TryReceive();
}

class ShareLifecycle : public testing::ShareFixture {};

TEST_F(ShareLifecycle, StopNotificationFollowsTheState) {
  auto share = MakeShare();
  EXPECT_TRUE(share->IsStopped());
  EXPECT_TRUE(share->OnStop()->HasFired()) << "a new record is stopped";

  share->Start();
  EXPECT_FALSE(share->IsStopped());
  // The notification seen before Start had already fired, so Start has to provide one that has
  // not. It is fetched before Stop to show that a subscriber from the running period is woken.
  auto stop = share->OnStop();
  EXPECT_FALSE(stop->HasFired());
  share->Stop();
  EXPECT_TRUE(stop->WaitFor(kWait));
  EXPECT_TRUE(share->IsStopped());
  EXPECT_TRUE(share->OnStop()->HasFired());
  share->Stop();  // a second stop only logs
  EXPECT_TRUE(share->JoinTasks());
}

TEST_F(ShareLifecycle, StartTwiceStartsTheTasksOnce) {
  auto share = MakeShare();
  share->Start();
  share->Start();
  // Both counters are read straight after Start with no waiting, so the load and the loop start
  // must have been requested by the time Start returns.
  EXPECT_EQ(app.loads.load(), 1);
  EXPECT_EQ(app.magnetLoops.load(), 1);
}

TEST_F(ShareLifecycle, StartRunsItsStepsInOrder) {
  // An uploader share with a known info hash first refreshes its statistics
  // from the service; a torrent bound by LoadTorrentInfo is in place before
  // the magnet-polling loop starts.
  auto share = MakeShare();
  share->setPublishedIdentity("abc123", "tok");
  share->SetInfoHash("aa");
  auto torrent = FakeTorrent::Make(13);
  // This hook runs inside the fake LoadTorrentInfo. Its note records whether the service had been
  // asked by then, and binding the torrent here mimics a load that finds one.
  app.onLoad = [&](const std::shared_ptr<ShareInfo>& s) {
    app.Note(service.TorrentInfoAsked().empty() ? "no refresh yet" : "refreshed");
    s->SetTorrent(torrent);
  };
  share->Start();
  // The whole vector is compared, so an extra, missing or reordered step fails. "refreshed" comes
  // after "LoadTorrentInfo" because the fake notes its own call before it runs the hook.
  EXPECT_EQ(app.Calls(), (std::vector<std::string>{"LoadTorrentInfo", "refreshed", "ResumeCloudHTTPUpload",
                                                   "StartMagnetPollingLoop", "StartFileWatcher"}));
  EXPECT_EQ(share->GetTorrent(), torrent);
}

TEST_F(ShareLifecycle, StopDropsTheTorrentBeforeStopSubscribersHear) {
  auto share = MakeShare();
  share->Start();
  auto torrent = FakeTorrent::Make(14);
  share->SetTorrent(torrent);
  auto stop = share->OnStop();
  share->Stop();
  // HasFired does not wait, so Stop must have fired the notification and closed the torrent before
  // it returns.
  ASSERT_TRUE(stop->HasFired());
  EXPECT_TRUE(torrent->Closed().HasFired());
  EXPECT_EQ(share->GetTorrent(), torrent) << "Stop keeps the torrent reference";
}

TEST_F(ShareLifecycle, FileWatcherContextEndsWithTheShare) {
  auto share = MakeShare();
  share->Start();
  std::shared_ptr<Context> ctx;
  {
    // The pointer is copied under the fake's lock and the lock is released before Stop runs; the
    // copy also keeps the context alive for the last check.
    std::lock_guard lock(app.mu);
    ctx = app.watcherCtx;
  }
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(ctx->IsDone());
  share->Stop();
  EXPECT_TRUE(ctx->Done().WaitFor(kWait));
}

TEST_F(ShareLifecycle, TorrentNotificationBeforeAndAfterBinding) {
  auto share = MakeShare();
  auto early = share->OnTorrent();
  // An unbound share leaves the channel empty instead of sending false, so a subscriber can tell
  // "not yet" from an answer.
  EXPECT_FALSE(early->TryReceive().has_value());

  auto torrent = FakeTorrent::Make(1, "report.pdf");
  share->SetTorrent(torrent);
  EXPECT_EQ(ReceiveFor(*early), std::optional<bool>(true));
  EXPECT_EQ(share->OnTorrent()->TryReceive(), std::optional<bool>(true)) << "a late subscriber gets true at once";

  EXPECT_EQ(share->GetInfoHash(), torrent->GetInfoHash().Hex());
  EXPECT_EQ(share->GetMagnetLink(), torrent->MagnetLink());
  EXPECT_EQ(torrent->CloudTokens(), std::vector<std::string>{""}) << "binding hands the (empty) cloud token over";
}

TEST_F(ShareLifecycle, BindingKeepsAKnownMagnetLink) {
  auto share = MakeShare();
  // The link is set before the torrent is bound. Binding fills in the torrent's own link only when
  // the record has none, as the previous test shows, so the service's link must survive.
  share->SetMagnetLinkIfEmpty("magnet:?from-service");
  share->SetTorrent(FakeTorrent::Make(2));
  EXPECT_EQ(share->GetMagnetLink(), "magnet:?from-service");
}

TEST_F(ShareLifecycle, ContentStarterWritesMetainfoThenFetches) {
  auto share = MakeShare();
  app.storeError = Error("disk full");  // logged; the download goes on
  share->Start();
  auto torrent = FakeTorrent::Make(3);
  share->SetTorrent(torrent);
  EXPECT_EQ(app.contents.TryReceive(), std::nullopt) << "nothing before the info is known";
  // The arguments are piece count, piece length and total bytes: 2 pieces of 16 bytes make 32.
  // Learning the info is what releases the waiting content starter.
  torrent->SetInfo(2, 16, 32);
  EXPECT_EQ(ReceiveFor(app.contents), std::optional<bool>(true));
  // The counter includes the failed attempt. It is read once the fetch has been seen, so the store
  // attempt must come before the fetch.
  EXPECT_EQ(app.stores.load(), 1);
}

TEST_F(ShareLifecycle, CompletionNeedsEveryPieceWrittenNotJustHad) {
  auto share = MakeShare();
  // Subscribing before Start and before any torrent exists checks that the subscription survives
  // until a torrent is bound and completes.
  auto early = share->OnDownloadComplete();
  share->Start();
  auto torrent = FakeTorrent::Make(4);
  share->SetTorrent(torrent);
  torrent->SetInfo(4, 16, 64);
  for (int i = 0; i < 4; ++i) torrent->SetPieceHad(i);  // the engine is "finished"
  // The engine's count drops to 0 as soon as it has all 4 pieces of 16 bytes, yet the share must
  // not call itself complete until the pieces are written to storage.
  EXPECT_EQ(torrent->BytesMissing(), 0);
  EXPECT_FALSE(share->IsComplete());
  EXPECT_FALSE(share->DownloadIsComplete());
  EXPECT_EQ(early->TryReceive(), std::nullopt);

  for (int i = 0; i < 4; ++i) torrent->SetPieceWritten(i);
  EXPECT_EQ(ReceiveFor(*early), std::optional<bool>(true));
  EXPECT_TRUE(share->IsComplete());
  EXPECT_EQ(share->OnDownloadComplete()->TryReceive(), std::optional<bool>(true)) << "late subscriber";

  // The completion writes the bytes-left count 0.
  std::optional<DBShare> row;
  // Rows with another bytes-left value may be saved first, so they are skipped. The loop ends at
  // the row holding 0 or when NextSave gives nothing, which the assertion below turns into a
  // failure.
  while ((row = store.NextSave()) && row->Left != std::optional<int64_t>(0)) {
  }
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(share->DBLeft(), std::optional<int64_t>(0));
}

TEST_F(ShareLifecycle, AlreadyCompleteTorrentAnswersEarlySubscribers) {
  auto share = MakeShare();
  auto torrent = FakeTorrent::Make(5);
  torrent->SetInfo(1, 16, 16);
  // Every piece is complete before the share starts, so no later piece change will come to wake a
  // waiter. The share has to check the torrent's present state when it is bound.
  torrent->CompleteAll();
  auto early = share->OnDownloadComplete();
  share->Start();
  share->SetTorrent(torrent);
  EXPECT_EQ(ReceiveFor(*early), std::optional<bool>(true));
}

TEST_F(ShareLifecycle, StopBeforeCompletionAnswersFalseAndReportsNothing) {
  auto share = MakeShare();
  share->Start();
  auto torrent = FakeTorrent::Make(6);
  share->SetTorrent(torrent);
  torrent->SetInfo(2, 16, 32);
  // The request is made while pieces are missing, so it leaves a pending report that the stop must
  // cancel.
  share->InformServerOnComplete();
  auto sub = share->OnDownloadComplete();
  share->Stop();
  EXPECT_EQ(ReceiveFor(*sub), std::optional<bool>(false));
  EXPECT_EQ(torrent->Drops(), 1) << "stop drops the torrent from the engine";
  // Joining first means no task is left that could send a report after the list is read.
  ASSERT_TRUE(share->JoinTasks());
  EXPECT_TRUE(service.Finished().empty());
}

TEST_F(ShareLifecycle, StorageFailureIsAnErrorStateNeverACompletion) {
  auto share = MakeShare();
  share->Start();
  auto torrent = FakeTorrent::Make(16);
  share->SetTorrent(torrent);
  torrent->SetInfo(2, 16, 32);
  share->InformServerOnComplete();
  auto sub = share->OnDownloadComplete();
  // One of two pieces is written before storage fails, so the share is partly done when the
  // failure arrives.
  torrent->SetPieceWritten(0);
  torrent->SetFailure(Error("storing piece 1: write dl.bin: No space left on device"));
  EXPECT_EQ(ReceiveFor(*sub), std::optional<bool>(false));
  ASSERT_TRUE(share->Failure().has_value());
  EXPECT_EQ(share->Failure()->Text(), "storing piece 1: write dl.bin: No space left on device");
  EXPECT_EQ(share->State(), "error");
  // Whatever the engine says afterwards, a failed share is not complete.
  torrent->SetPieceWritten(1);
  // Both pieces now count as written, so the recorded failure is what keeps the share from being
  // complete.
  EXPECT_FALSE(share->IsComplete());
  EXPECT_EQ(share->State(), "error");
  share->Stop();
  ASSERT_TRUE(share->JoinTasks());
  EXPECT_TRUE(service.Finished().empty());
}

TEST_F(ShareLifecycle, ShareFailedBeforeATorrentAnswersFalse) {
  auto share = MakeShare();
  auto sub = share->OnDownloadComplete();
  share->Start();
  // No torrent will come to settle the subscription, so the failure itself has to answer it with
  // false.
  share->Fail(Error("refusing the share's file name: bad"));
  EXPECT_EQ(ReceiveFor(*sub), std::optional<bool>(false));
  EXPECT_EQ(share->State(), "error");
  share->Stop();
  ASSERT_TRUE(share->JoinTasks());
}

TEST_F(ShareLifecycle, StopBeforeATorrentAnswersNothing) {
  auto share = MakeShare();
  auto sub = share->OnDownloadComplete();
  share->Start();
  share->Stop();
  ASSERT_TRUE(share->JoinTasks());
  // Unlike a failure, a stop without a torrent sends no value at all. Code waiting on this channel
  // alone would not learn of the stop and needs OnStop as well.
  EXPECT_EQ(sub->TryReceive(), std::nullopt);
}

TEST_F(ShareLifecycle, DownloadCompletedIsReportedOncePerRecord) {
  auto share = MakeShare();
  share->Start();
  auto torrent = FakeTorrent::Make(7);
  share->SetTorrent(torrent);
  torrent->SetInfo(1, 16, 16);
  // Two requests before the completion and one after it must together give a single report.
  share->InformServerOnComplete();
  share->InformServerOnComplete();
  torrent->CompleteAll();
  EXPECT_EQ(service.NextReport(kWait), std::optional<std::string>(torrent->GetInfoHash().Hex()));
  // Callers that ask after the completion (register-file, command line,
  // torrent loading) do not report it again.
  share->InformServerOnComplete();
  share->Stop();
  ASSERT_TRUE(share->JoinTasks());
  // NextReport only shows that a first report came. The total is counted after the join, when no
  // second one can still be on its way.
  EXPECT_EQ(service.Finished().size(), 1u);
}

TEST_F(ShareLifecycle, CompleteShareIsReportedAtOnceButAnUploaderNever) {
  auto download = MakeShare("d1");
  auto torrent = FakeTorrent::Make(8);
  torrent->SetInfo(1, 16, 16);
  torrent->CompleteAll();
  // This share is never started: binding a complete torrent is enough for the request below to be
  // reported.
  download->SetTorrent(torrent);
  download->InformServerOnComplete();
  EXPECT_TRUE(service.NextReport(kWait).has_value());

  auto upload = MakeShare("u1");
  // A published identity with a token makes the record an uploader, which is what rules out a
  // completion report.
  upload->setPublishedIdentity("u1", "uploader-token");
  upload->SetTorrent(FakeTorrent::Make(9));
  upload->InformServerOnComplete();
  ASSERT_TRUE(upload->JoinTasks());
  ASSERT_TRUE(download->JoinTasks());
  // Finished still lists the report that NextReport returned, so the count of 1 is the download's
  // report and the uploader added none.
  EXPECT_EQ(service.Finished().size(), 1u);
}

TEST_F(ShareLifecycle, EngineClosingTheTorrentStopsTheShare) {
  FakeClient client;
  auto torrent = FakeTorrent::Make(10);
  // Offering the torrent lets AddMagnet hand it out, so the client knows it and closes it in
  // Close.
  client.Offer("magnet:?m", torrent);
  auto added = client.AddMagnet("magnet:?m", torrentclient::FileStorage{"/tmp/dl", true});
  ASSERT_TRUE(added.ok());
  auto share = MakeShare();
  share->Start();
  share->SetTorrent(*added);
  auto stop = share->OnStop();
  ASSERT_TRUE(client.Close().ok());
  EXPECT_TRUE(stop->WaitFor(kWait));
  EXPECT_TRUE(share->IsStopped());
  // An ordinary Stop drops the torrent once, as an earlier test checks. Here the engine closed it
  // first, so the share must skip that step.
  EXPECT_EQ(torrent->Drops(), 0) << "a closed torrent is not dropped again";
}

TEST_F(ShareLifecycle, TrackerParamsMergeWipeAndCloudToken) {
  auto share = MakeShare();
  auto torrent = FakeTorrent::Make(11);
  share->SetTorrent(torrent);
  share->SetTrackerParams({{"cloud_token", "v1"}, {"other", "x"}}, false);
  // With false the maps are merged key by key: "cloud_token" goes from v1 to v2 while "other"
  // keeps x. The new token is also passed to the bound torrent.
  share->SetTrackerParams({{"cloud_token", "v2"}}, false);
  EXPECT_EQ(share->GetTrackerParams(), (std::optional<TrackerParamsMap>(TrackerParamsMap{{"cloud_token", "v2"}, {"other", "x"}})));
  EXPECT_EQ(torrent->CloudTokens().back(), "v2");
  // With true the old parameters are wiped first. An empty map then leaves no value at all, and
  // the torrent is given an empty token so it stops using v2.
  share->SetTrackerParams({}, true);
  EXPECT_FALSE(share->GetTrackerParams().has_value());
  EXPECT_EQ(torrent->CloudTokens().back(), "");
  // The three calls to SetTrackerParams account for all three saves, so binding the torrent must
  // not save by itself.
  EXPECT_EQ(store.Count(), 3u) << "every change is saved";
}

TEST_F(ShareLifecycle, TorrentBoundAfterTheStopLeavesNoWaiterBehind) {
  auto share = MakeShare();
  share->Start();
  share->Stop();
  share->SetTorrent(FakeTorrent::Make(12));  // never dropped: the share already stopped
  // The stop has already passed, so a task begun by this binding that waited for the torrent to
  // close would never end, and the join would fail.
  EXPECT_TRUE(share->JoinTasks());
}

TEST_F(ShareLifecycle, PublishingReadsAndWritesTheRecord) {
  auto share = MakeShare("", "folder");
  share->EditFields([](ShareFields& f) {
    f.IsDirectory = true;
    f.IsEncrypted = true;
    f.NumOfFiles = 3;
    f.FileSize = 99;
    f.Created = 1700000001;
  });
  share->SetCloudUploadToken("cut");
  // The wrapper shares the record and does not copy it: values set on the share show up in the
  // request, and the identity and endpoint written through the wrapper are read back from the
  // share.
  PublishableShareInfo publishable(share);
  auto req = publishable.NewShareFields();
  EXPECT_EQ(req.FileName, "folder");
  EXPECT_EQ(req.FileSize, 99);
  EXPECT_TRUE(req.IsDirectory);
  EXPECT_TRUE(req.IsEncrypted);
  EXPECT_EQ(req.NumOfFiles, 3);
  EXPECT_EQ(req.Created, 1700000001);
  EXPECT_EQ(req.CloudUploadToken, "cut");
  publishable.setPublishedIdentity("new-id", "up");
  publishable.SetHTTPUploadEndpoint("https://cloud/up");
  EXPECT_EQ(share->GetShareUrl(), "new-id");
  EXPECT_TRUE(share->IsUploader());
  EXPECT_EQ(share->GetHTTPUploadEndpoint(), "https://cloud/up");
}

// ---- Bytes-left tracker and saver ----

TEST_F(ShareLifecycle, DirtyFlagPairsEachWaitGroupCountWithOneSave) {
  auto share = MakeShare();
  std::atomic<bool> flag{false};
  // Only the change of the flag from false to true adds to the wait group, so the second call adds
  // nothing. An unpaired count would leave the shutdown wait hanging.
  share->markLeftDirty(flag);
  share->markLeftDirty(flag);
  EXPECT_EQ(app.wg.Count(), 1);
  int saves = 0;
  // Clearing a set flag runs the save, releases the count and returns true. On a flag already
  // clear it does none of this, so the count cannot fall below zero.
  EXPECT_TRUE(share->clearLeftDirty(flag, [&] { ++saves; }));
  EXPECT_FALSE(share->clearLeftDirty(flag, [&] { ++saves; }));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(app.wg.Count(), 0);
}

class ShareSaver : public testing::ShareFixture {
 protected:
  // A started download with 10 pieces of 100 bytes whose tracker and saver
  // run, and whose two tickers (statistics, saver) are armed.
  void SetUp() override {
    share = MakeShare();
    share->Start();
    torrent = FakeTorrent::Make(20);
    share->SetTorrent(torrent);
    torrent->SetInfo(10, 100, 1000);
    // A piece change published before the tracker subscribes could be missed, so the setup waits
    // for the subscription. It then waits for both tickers, so that advancing the clock counts
    // from a known start.
    ASSERT_TRUE(Eventually([&] { return torrent->LiveSubscriptions() == 1; }));
    ASSERT_TRUE(clock.AwaitTimers(2));
  }

  std::shared_ptr<ShareInfo> share;
  std::shared_ptr<FakeTorrent> torrent;
};

TEST_F(ShareSaver, SavesOncePerPeriodAtTheBoundary) {
  for (int i = 0; i < 5; ++i) torrent->SetPieceHad(i);
  // These changes repeat pieces already had, which makes ten notifications in all. They must
  // collapse into one pending save.
  for (int i = 0; i < 5; ++i) torrent->PublishPieceChange(i);
  ASSERT_TRUE(Eventually([&] { return app.wg.Count() == 1; })) << "a pending save holds the shutdown wait";

  clock.Advance(10s - 1ms);
  EXPECT_EQ(store.Count(), 0u) << "nothing before the period ends";
  clock.Advance(1ms);
  auto row = store.NextSave();
  ASSERT_TRUE(row.has_value());
  // Five of ten 100-byte pieces are had, so 1000 - 500 = 500 bytes are left.
  EXPECT_EQ(row->Left, std::optional<int64_t>(500));
  EXPECT_EQ(share->DBLeft(), std::optional<int64_t>(500));
  ASSERT_TRUE(app.wg.WaitFor(kWait));
  EXPECT_EQ(store.Count(), 1u) << "ten changes, one save";

  // A change that leaves the missing bytes as saved writes nothing.
  ASSERT_TRUE(clock.AwaitTimers(2));
  // Piece 3 is already had, so 500 bytes are still missing. The change marks the count dirty, and
  // at the next tick the saver must release the wait group even though it has nothing new to
  // write.
  torrent->PublishPieceChange(3);
  ASSERT_TRUE(Eventually([&] { return app.wg.Count() == 1; }));
  clock.Advance(10s);
  ASSERT_TRUE(app.wg.WaitFor(kWait));
  EXPECT_EQ(store.Count(), 1u);
}

TEST_F(ShareSaver, StopReleasesThePendingSaveWithoutSaving) {
  torrent->SetPieceHad(0);
  ASSERT_TRUE(Eventually([&] { return app.wg.Count() == 1; }));
  // The clock is never advanced, so no tick can release the pending save; the stop must do it.
  share->Stop();
  EXPECT_TRUE(app.wg.WaitFor(kWait));
  ASSERT_TRUE(share->JoinTasks());
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_FALSE(share->DBLeft().has_value());
}

TEST_F(ShareSaver, ClosingTheEngineEndsTheShutdownWait) {
  // The stop order closes the engine, then waits for pending saves: the
  // closed torrent stops its share, which gives its pending save up.
  torrent->SetPieceHad(0);
  ASSERT_TRUE(Eventually([&] { return app.wg.Count() == 1; }));
  torrent->CloseFromEngine();
  EXPECT_TRUE(app.wg.WaitFor(kWait));
  EXPECT_TRUE(share->OnStop()->WaitFor(kWait));
  ASSERT_TRUE(share->JoinTasks());
  EXPECT_EQ(store.Count(), 0u);
}

// ---- Refreshes from the service ----

messages::ShareInfoResponse Description(const std::string& fileName) {
  // The upload state is text here and becomes a bool in the record. The uploader token is left
  // empty and encryption unset, which later tests rely on.
  messages::ShareInfoResponse r;
  r.Success = true;
  r.ShareUrl = "abc123";
  r.FileName = fileName;
  r.FileSize = 10;
  r.MagnetLink = "magnet:?new";
  r.CloudUploadActive = true;
  r.CloudUploadCompleted = "true";
  return r;
}

TEST_F(ShareLifecycle, UpdateFromServerAsksAtMostEveryTenSeconds) {
  auto share = MakeShare();
  share->EditFields([](ShareFields& f) {
    f.NumberOfDownloads = 5;
    f.UploaderToken = "mine";
  });
  service.Answer(Description("renamed.pdf"));
  share->UpdateFromServer();
  share->UpdateFromServer();
  EXPECT_EQ(service.Asked().size(), 1u);
  share->ReadFields([&](const ShareFields& f) {
    EXPECT_EQ(f.FileName, "renamed.pdf");
    EXPECT_EQ(f.MagnetLink, "magnet:?new");
    EXPECT_TRUE(f.CloudUploadCompleted);
    EXPECT_EQ(f.NumberOfDownloads, 5) << "the download count is not the description's";
    EXPECT_EQ(f.UploaderToken, "mine") << "an empty token does not clear ours";
    EXPECT_EQ(f.LastRefreshFromServer, ShareTime(clock.Now()));
  });
  // The limit is checked on both sides: at 9.999 seconds no request goes out, and at exactly 10
  // seconds one does.
  clock.Advance(10s - 1ms);
  share->UpdateFromServer();
  EXPECT_EQ(service.Asked().size(), 1u);
  clock.Advance(1ms);
  share->UpdateFromServer();
  EXPECT_EQ(service.Asked().size(), 2u);
}

TEST_F(ShareLifecycle, UpdateFromServerFailureKeepsTheRecord) {
  auto share = MakeShare();
  service.Fail(Error("status 500 Internal Server Error"));
  share->UpdateFromServer();
  share->UpdateFromServer();
  EXPECT_EQ(service.Asked().size(), 2u) << "a failed refresh asks again next time";
  EXPECT_EQ(share->GetFileName(), "report.pdf");
  // The refresh time is stamped on success only, which is why the second call above was not held
  // back by the ten-second limit.
  share->ReadFields([](const ShareFields& f) { EXPECT_FALSE(f.LastRefreshFromServer.has_value()); });
}

TEST_F(ShareLifecycle, UpdateFromServerRefusesFileNamesThatAreNotOnePathElement) {
  // The last name is given its length of 3 because a plain literal would end at the zero byte and
  // become the acceptable name "a".
  const std::string names[] = {"", ".", "..", "../../.bashrc", "dir/file", "C:\\evil", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Each name gets a fresh record, so a refresh time left by an earlier name cannot hold back
    // the request.
    auto share = MakeShare();
    service.Answer(Description(name));
    share->UpdateFromServer();
    EXPECT_EQ(share->GetFileName(), "report.pdf");
    EXPECT_EQ(share->GetMagnetLink(), "") << "the whole description is refused";
  }
}

TEST_F(ShareLifecycle, UpdateFromServerNeverClearsEncryptionWhileTheKeyIsHeld) {
  // Both records start out encrypted and differ in whether they hold a key. The service then says
  // "not encrypted" to both, and only the one without a key may accept it.
  auto withKey = MakeShare("k1");
  withKey->EditFields([](ShareFields& f) {
    f.IsEncrypted = true;
    f.KeyFragment = std::string(43, 'A');
  });
  auto withoutKey = MakeShare("k2");
  withoutKey->SetIsEncrypted(true);
  service.Answer(Description("report.pdf"));  // is_encrypted false
  withKey->UpdateFromServer();
  withoutKey->UpdateFromServer();
  EXPECT_TRUE(withKey->GetIsEncrypted());
  EXPECT_FALSE(withoutKey->GetIsEncrypted());
}

TEST_F(ShareLifecycle, UpdateTorrentInfoFromServer) {
  auto share = MakeShare();
  share->SetInfoHash("aa");
  messages::TorrentInfoResponse info;
  info.NumOfDownloads = 4;
  info.CloudUploadFinished = true;
  info.FetchTime = clock.Now();
  service.AnswerTorrentInfo(info);
  share->UpdateTorrentInfoFromServer();
  share->UpdateTorrentInfoFromServer();
  // Two calls at the same clock time give one request, made up of the share's URL and its info
  // hash.
  EXPECT_EQ(service.TorrentInfoAsked(), std::vector<std::string>{"abc123 aa"});
  share->ReadFields([](const ShareFields& f) {
    EXPECT_EQ(f.NumberOfDownloads, 4);
    EXPECT_TRUE(f.CloudUploadCompleted);
    // The test sets just the finished flag on the answer, yet the record must show the upload as
    // both active and completed.
    EXPECT_TRUE(f.CloudUploadActive);
    EXPECT_EQ(f.InfoHash, "aa") << "an empty answer hash keeps ours";
  });

  // The clock moves a full period before each further request; otherwise the limit would hold it
  // back and the new answer would never be read.
  clock.Advance(10s);
  info.InfoHash = "bb";
  info.CloudUploadFinished = false;
  info.FetchTime = clock.Now();
  service.AnswerTorrentInfo(info);
  share->UpdateTorrentInfoFromServer();
  EXPECT_EQ(share->GetInfoHash(), "bb");

  clock.Advance(10s);
  service.FailTorrentInfo(Error("no answer"));
  share->UpdateTorrentInfoFromServer();
  EXPECT_EQ(share->GetLatestTorrentInfo()->InfoHash, "bb") << "a failure keeps the last answer";
}

TEST_F(ShareLifecycle, UpdatePeersInfoKeepsTheLastListOnFailure) {
  auto share = MakeShare();
  share->SetInfoHash("cc");
  messages::PeersInfoResponse peers;
  peers.Success = true;
  messages::PeerInfo cloud;
  cloud.PeerId = "cloudXXXXXXXXXXXXXXX";
  peers.Peers.push_back(cloud);
  peers.FetchTime = clock.Now();
  service.AnswerPeers(peers);
  share->UpdatePeersInfo();
  share->UpdatePeersInfo();
  EXPECT_EQ(service.PeersAsked(), std::vector<std::string>{"cc brndTESTTESTTESTTEST"});
  clock.Advance(10s);
  // An absent answer stands for a failed request. The count of 2 below proves the service really
  // was asked again, so the surviving peer comes from keeping the old list.
  service.AnswerPeers(std::nullopt);
  share->UpdatePeersInfo();
  EXPECT_EQ(service.PeersAsked().size(), 2u);
  ASSERT_NE(share->GetLatestPeerInfo(), nullptr);
  EXPECT_EQ(share->GetLatestPeerInfo()->Peers.size(), 1u);
}

// ---- State answers ----

TEST_F(ShareLifecycle, StatesAndProgress) {
  auto download = MakeShare("d");
  EXPECT_EQ(download->State(), "no_torrent");
  EXPECT_EQ(download->ProgressPercentage(), 0);
  // Without a torrent, progress falls back to the persisted value, and to 0 when there is none.
  app.persisted = 42.5;
  EXPECT_EQ(download->ProgressPercentage(), 42.5);
  app.persisted.reset();
  EXPECT_EQ(download->FileState(), "DOWNLOADED_FILE_ACTIVE");
  download->SetDBLeft(0);
  EXPECT_TRUE(download->DownloadIsComplete()) << "a restored download saved as complete";
  EXPECT_EQ(download->FileState(), "DOWNLOADED_FILE_DONE");
  // The saved 0 is cleared so that it cannot make the download look complete in the checks that
  // follow.
  download->SetDBLeft(std::nullopt);

  auto torrent = FakeTorrent::Make(30);
  download->SetTorrent(torrent);
  torrent->SetInfo(8, 10, 80);
  for (int i = 0; i < 3; ++i) torrent->SetPieceHad(i);
  download->Start();
  EXPECT_EQ(download->State(), "downloading");
  // Three of eight 10-byte pieces are had: 30 / 80 is 37.5 percent, with 50 bytes left.
  EXPECT_EQ(download->ProgressPercentage(), 37.5);
  EXPECT_EQ(download->Left(), 50);

  auto uploader = MakeShare("u");
  uploader->setPublishedIdentity("u", "tok");
  EXPECT_EQ(uploader->State(), "hashing");
  uploader->notePrepareProgress("Encrypting", 30, 120);
  uploader->notePrepareProgress("Encrypting", 99, 0);  // ignored: no total
  // 30 of 120 gives 25 percent. The second note has a total of 0, so using it would replace this
  // value and divide by zero.
  EXPECT_EQ(uploader->ProgressPercentage(), 25);
  EXPECT_EQ(uploader->FileState(), "SHARED_FILE_ACTIVE");
  auto seed = FakeTorrent::Make(31);
  seed->SetInfo(2, 10, 20);
  seed->CompleteAll();
  uploader->SetTorrent(seed);
  EXPECT_EQ(uploader->State(), "seeding") << "a stopped share with nothing left is seeding";
  EXPECT_EQ(uploader->ProgressPercentage(), 100);
  // Having nothing left is not a completed download when the share is an uploader.
  EXPECT_FALSE(uploader->DownloadIsComplete());
  uploader->EditFields([](ShareFields& f) { f.CloudUploadCompleted = true; });
  EXPECT_EQ(uploader->FileState(), "SHARED_FILE_UPLOADED");

  download->Stop();
  // The download still has 50 bytes left and so reads as stopped, while the uploader, which was
  // not running either, read as seeding because nothing was missing.
  EXPECT_EQ(download->State(), "stopped");
}

}  // namespace
}  // namespace brindlemo::client
