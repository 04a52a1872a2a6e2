/*
 * Checks how a share record is written, read back and filled, without an engine or a network. Most
 * tests make a ShareInfo from an empty ShareEnv, set its fields through EditFields and compare
 * what comes out. FullShare supplies the sample record for both the JSON and the row tests, so
 * changing one of its values shifts the expected text and the column checks together. The row
 * tests rest on the JSON ones, because a row's Info column holds that same JSON text and the other
 * columns are laid over it on reading.
 */
#include "client/share/share_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/share/share_db_model.h"
#include "share/share_fakes.h"
#include "utils/json.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono;

// Builds the instant in UTC: sys_days counts from the 1970 epoch with no local zone, so expected
// values do not depend on where the test runs.
SystemTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds(0)) {
  return SystemTime(duration_cast<SystemTime::duration>(
      sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + frac));
}

// The record has no store, service or clock behind it, which is enough for the conversions.
// LastModified is left unset on purpose of the expected text, where it appears as the year 1 time.
std::shared_ptr<ShareInfo> FullShare() {
  auto share = ShareInfo::New(ShareEnv{});
  share->EditFields([](ShareFields& f) {
    f.MagnetLink = "magnet:?xt=urn:btih:00";
    f.InfoHash = "0123456789abcdef0123456789abcdef01234567";
    f.FileName = "report.pdf";
    f.FileSize = 1234;
    f.ShareUrl = "abc123";
    f.IsEncrypted = true;
    f.NumOfFiles = 1;
    f.Created = 1700000000;
    f.UploaderToken = "up-tok";
    f.NumberOfDownloads = 3;
    f.FilePath = "/home/u/Downloads/report.pdf";
    // The half second exercises the fraction: it is written as ".5Z", without trailing zeros.
    f.LastRefreshFromServer = At(2024, 1, 2, 3, 4, 5, milliseconds(500));
    f.CloudUploadActive = true;
    f.KeyFragment = std::string(43, 'k');
    f.BaseNonce = "bm9uY2U=";
    f.CloudState = "done";
    f.ServerTrackers = {"wss://t1", "wss://t2"};
    // Not part of the JSON form.
    f.HTTPDownloadURL = "https://cloud/dl";
    f.MetaInfoBencoded = "d4:infodee";
  });
  // The parameters are given out of order; the expected text has cloud_token before z, so they are
  // written sorted by key.
  share->SetTrackerParams({{"z", "1"}, {"cloud_token", "ct"}}, false);
  return share;
}

TEST(ShareInfoJson, FullRecordGolden) {
  // Comparing the whole text also fixes the order of the keys and which ones are left out. Rows
  // store exactly this text, so renaming a key here would leave it unread in rows saved earlier.
  EXPECT_EQ(FullShare()->ToJsonText(),
            "{\"magnet_link\":\"magnet:?xt=urn:btih:00\","
            "\"info_hash\":\"0123456789abcdef0123456789abcdef01234567\","
            "\"file_name\":\"report.pdf\",\"file_size\":1234,\"share_url\":\"abc123\","
            "\"is_directory\":false,\"is_encrypted\":true,\"num_of_files\":1,\"created\":1700000000,"
            "\"uploader_token\":\"up-tok\",\"num_of_downloads\":3,"
            "\"filepath\":\"/home/u/Downloads/report.pdf\","
            "\"last_refresh\":\"2024-01-02T03:04:05.5Z\",\"last_modified\":\"0001-01-01T00:00:00Z\","
            "\"forward_server\":\"\",\"cloud_upload_active\":true,\"cloud_upload_completed\":false,"
            "\"key_fragment\":\"" + std::string(43, 'k') + "\",\"base_nonce\":\"bm9uY2U=\","
            "\"tracker_params\":{\"cloud_token\":\"ct\",\"z\":\"1\"},"
            "\"cloud_state\":\"done\",\"server_trackers\":[\"wss://t1\",\"wss://t2\"]}");
}

TEST(ShareInfoJson, NewRecordHasUnsetTimesAndNoOptionalKeys) {
  auto share = ShareInfo::New(ShareEnv{});
  // Unset times are still written, as the first instant of year 1, while empty optional values
  // such as key_fragment, tracker_params and server_trackers lose their key altogether.
  EXPECT_EQ(share->ToJsonText(),
            "{\"magnet_link\":\"\",\"info_hash\":\"\",\"file_name\":\"\",\"file_size\":0,\"share_url\":\"\","
            "\"is_directory\":false,\"is_encrypted\":false,\"num_of_files\":0,\"created\":0,"
            "\"uploader_token\":\"\",\"num_of_downloads\":0,\"filepath\":\"\","
            "\"last_refresh\":\"0001-01-01T00:00:00Z\",\"last_modified\":\"0001-01-01T00:00:00Z\","
            "\"forward_server\":\"\",\"cloud_upload_active\":false,\"cloud_upload_completed\":false}");
  // Parameters wiped to nothing leave no key either.
  share->SetTrackerParams({}, true);
  // Guards the difference between no parameters and an emptied set: both must be written the same
  // way, as no key.
  EXPECT_FALSE(share->ToJson().contains("tracker_params"));
}

TEST(ShareInfoJson, RoundTripKeepsEveryJsonField) {
  auto original = FullShare();
  auto copy = ShareInfo::New(ShareEnv{});
  ASSERT_TRUE(copy->FromJson(original->ToJson()).ok());
  // One comparison of the texts covers all the keys at once, including ones added to FullShare
  // later.
  EXPECT_EQ(copy->ToJsonText(), original->ToJsonText());
  // Reading a record back does not start the share.
  EXPECT_TRUE(copy->IsStopped());
  // Fields outside the JSON form do not travel.
  EXPECT_EQ(copy->GetHTTPDownloadURL(), "");
  EXPECT_EQ(copy->GetMetaInfoBencoded(), "");
}

TEST(ShareInfoJson, ReadingIgnoresUnknownAndKeepsMissingKeys) {
  auto share = ShareInfo::New(ShareEnv{});
  share->EditFields([](ShareFields& f) {
    f.FileName = "kept.txt";
    f.NumberOfDownloads = 7;
  });
  // The null for num_of_downloads counts as a missing key, so the 7 set above stays rather than
  // turning into 0 or an error.
  auto j = JsonParse(R"({"share_url":"s1","is_encrypted":true,"key_fragment":"kf","surprise":{"x":1},
                         "num_of_downloads":null,"last_modified":"2024-05-06T07:08:09+02:00"})");
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(share->FromJson(*j).ok());
  ShareMeta m = share->Meta();
  EXPECT_EQ(m.ShareUrl, "s1");
  EXPECT_TRUE(m.IsEncrypted);
  EXPECT_EQ(m.FileName, "kept.txt");
  EXPECT_EQ(m.NumberOfDownloads, 7);
  EXPECT_EQ(share->GetKeyFragment(), "kf");
  ASSERT_TRUE(m.LastModified.has_value());
  // The offset is taken off to reach UTC: 07:08:09 at +02:00 is 05:08:09.
  EXPECT_EQ(*m.LastModified, At(2024, 5, 6, 5, 8, 9));
}

TEST(ShareInfoJson, WrongTypesAreErrorsThatChangeNothing) {
  struct Case {
    const char* name;
    const char* json;
    const char* key;
  };
  // In each object a valid share_url stands beside the bad value, so a reader that stored fields
  // while still checking would be caught with "new" in the record. The array has no key to blame,
  // hence its null.
  const Case cases[] = {
      {"number as text", R"({"share_url":"new","file_size":"big"})", "file_size"},
      {"bad time", R"({"share_url":"new","last_refresh":"yesterday"})", "last_refresh"},
      {"params not strings", R"({"share_url":"new","tracker_params":{"a":1}})", "tracker_params"},
      {"not an object", R"(["share_url"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = ShareInfo::New(ShareEnv{});
    share->EditFields([](ShareFields& f) { f.ShareUrl = "old"; });
    auto j = JsonParse(c.json);
    // The texts are all valid JSON, so the failure has to come from FromJson and not from the
    // parser.
    ASSERT_TRUE(j.ok());
    auto st = share->FromJson(*j);
    ASSERT_FALSE(st.ok());
    // The error must name the offending key, so that a bad stored record can be traced.
    if (c.key) {
      EXPECT_NE(st.error().Text().find(c.key), std::string::npos) << st.error().Text();
    }
    EXPECT_EQ(share->GetShareUrl(), "old");
    EXPECT_FALSE(share->GetTrackerParams().has_value());
  }
}

TEST(ShareTimeText, FormatsAndParses) {
  struct Case {
    ShareTime t;
    const char* text;
  };
  // A fraction is cut after its last non-zero digit: 120000000 ns gives ".12", while 1 ns needs
  // all nine digits. An unset time and the year 1 text stand for each other in both directions.
  const Case cases[] = {
      {std::nullopt, "0001-01-01T00:00:00Z"},
      {At(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05Z"},
      {At(2024, 1, 2, 3, 4, 5, nanoseconds(120000000)), "2024-01-02T03:04:05.12Z"},
      {At(1999, 12, 31, 23, 59, 59, nanoseconds(1)), "1999-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatShareTime(c.t), c.text);
    auto back = ParseShareTime(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.t);
  }
  // The same instant written with an offset.
  auto shifted = ParseShareTime("2024-01-02T05:04:05.12+02:00");
  ASSERT_TRUE(shifted.ok());
  // Two hours come off and the fraction is untouched: 05:04:05.12 at +02:00 equals 03:04:05.12
  // UTC.
  EXPECT_EQ(*shifted, At(2024, 1, 2, 3, 4, 5, nanoseconds(120000000)));
  // In turn: nothing, no time of day, no zone, month 13, a dot without digits, an offset without
  // its colon, and a year too early to accept. Year 1 itself parses, but only as the text for an
  // unset time.
  for (const char* bad : {"", "2024-01-02", "2024-01-02T03:04:05", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05.Z",
                          "2024-01-02T03:04:05+0200", "0500-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseShareTime(bad).ok());
  }
}

TEST(ShareInfoRecord, SetDownloadDirJoinsAndCleans) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  };
  // Only "/" separates elements here, so the backslashes pass through unchanged. In the third case
  // the doubled slash and "./" vanish and "x/.." cancels out, giving /home/u/Downloads. An empty
  // folder yields the bare name, not a path under the root.
  const Case cases[] = {
      {"C:\\Users\\u\\Downloads", "report.pdf", "C:\\Users\\u\\Downloads/report.pdf"},
      {"/home/u/Downloads/", "report.pdf", "/home/u/Downloads/report.pdf"},
      {"/home//u/./x/../Downloads", "report.pdf", "/home/u/Downloads/report.pdf"},
      {"", "report.pdf", "report.pdf"},
      {"rel/dir", "my folder", "rel/dir/my folder"},
  };
  // The expected paths carry no number because nothing exists at them; a file already there would
  // change the result, as the next test shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto share = ShareInfo::New(ShareEnv{});
    share->EditFields([&](ShareFields& f) { f.FileName = c.name; });
    ASSERT_TRUE(share->SetDownloadDir(c.folder).ok());
    EXPECT_EQ(share->GetFilePath(), c.want);
  }
}

TEST(ShareInfoRecord, SetDownloadDirNeverPicksAPathThatExists) {
  // A download of "Photos" into a folder where the user already has one.
  const auto dir = std::filesystem::temp_directory_path() / ("br-dl-" + std::to_string(::getpid()));
  // The process id in the folder name keeps test runs going on at the same time out of each
  // other's way.
  std::filesystem::create_directories(dir / "Photos");
  // The temporary stream closes at the end of this statement, so the file is on disk before a path
  // is chosen.
  std::ofstream((dir / "report.pdf").string()) << "mine";
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"Photos", "Photos (1)"}, {"report.pdf", "report (1).pdf"}, {"new.txt", "new.txt"}};
  // The number goes at the end of a folder name but before a file's extension: "Photos (1)", yet
  // "report (1).pdf". A free name is used as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = ShareInfo::New(ShareEnv{});
    share->EditFields([&](ShareFields& f) { f.FileName = c.name; });
    ASSERT_TRUE(share->SetDownloadDir(dir.string()).ok());
    const std::string want = (dir / c.want).string();
    EXPECT_EQ(share->GetFilePath(), want);
    // The chosen path is also remembered in the record, which is how a later call can tell its own
    // download from a stranger's file.
    EXPECT_EQ(share->Meta().CreatedPath, want);
    // Once made, the same place again (a restart), and it survives the
    // record's round trip.
    std::filesystem::create_directories(want);
    auto restored = ShareInfo::New(ShareEnv{});
    ASSERT_TRUE(restored->FromJson(share->ToJson()).ok());
    // The wanted path now exists, so without the remembered CreatedPath this call would treat it
    // as taken and move on to another name.
    ASSERT_TRUE(restored->SetDownloadDir(dir.string()).ok());
    EXPECT_EQ(restored->GetFilePath(), want);
    EXPECT_EQ(restored->Meta().CreatedPath, want);
  }
  std::filesystem::remove_all(dir);
}

TEST(ShareInfoRecord, SetDownloadDirRefusesNamesThatAreNotOnePathElement) {
  // The name with the NUL is built with an explicit length of 3; from the bare literal the string
  // would end after "a".
  const std::string names[] = {"", ".", "..", "a/b", "../etc", "a\\b", std::string("a\0b", 3), "/"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto share = ShareInfo::New(ShareEnv{});
    share->EditFields([&](ShareFields& f) {
      f.FileName = name;
      f.FilePath = "/previous/path";
    });
    auto st = share->SetDownloadDir("/home/u/Downloads");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("invalid file name"), std::string::npos) << st.error().Text();
    // A refused name must leave the earlier path alone, so the check has to come before FilePath
    // is written.
    EXPECT_EQ(share->GetFilePath(), "/previous/path");
  }
  // Names that merely look unusual are fine.
  for (const char* ok : {"...", ".hidden", "a b", "ünï.txt"}) {
    // Only "." and ".." are special among names made of dots; three dots, a leading dot, spaces
    // and non-ASCII letters are ordinary.
    EXPECT_TRUE(ValidateShareFileName(ok).ok()) << ok;
  }
}

TEST(ShareInfoRecord, AccessorsAndMeta) {
  auto share = ShareInfo::New(ShareEnv{});
  EXPECT_TRUE(share->IsStopped());
  EXPECT_TRUE(share->SetMagnetLinkIfEmpty("magnet:first"));
  // The result tells whether the link was stored, so a caller that comes second learns that its
  // own link was not used.
  EXPECT_FALSE(share->SetMagnetLinkIfEmpty("magnet:second"));
  EXPECT_EQ(share->GetMagnetLink(), "magnet:first");

  EXPECT_FALSE(share->IsUploader());
  // Address and token are set in one call; from then on both the record and its Meta copy report
  // an uploader.
  share->setPublishedIdentity("s42", "tok");
  ShareMeta m = share->Meta();
  EXPECT_EQ(m.ShareUrl, "s42");
  EXPECT_EQ(m.UploaderToken, "tok");
  EXPECT_TRUE(m.IsUploader());
  EXPECT_TRUE(share->IsUploader());
  EXPECT_EQ(share->String(), "s42");
  EXPECT_EQ(fmt::format("share {}", share->String()), "share s42");

  EXPECT_FALSE(share->DBLeft().has_value());
  share->SetDBLeft(0);
  // Zero is a real value, distinct from none, so it must not be read as unset.
  EXPECT_EQ(share->DBLeft(), std::optional<int64_t>(0));

  // FullShare sets neither the slot nor the manifest, so their keys are checked only here.
  share->SetBaseNonceAndSlot("bm9uY2U=", "c2xvdA==");
  share->SetManifest("bWFu");
  auto j = share->ToJson();
  EXPECT_EQ(j["base_nonce"], "bm9uY2U=");
  EXPECT_EQ(j["piece0_slot"], "c2xvdA==");
  EXPECT_EQ(j["manifest"], "bWFu");
}

TEST(ShareInfoFromResponse, CopiesTheServiceDescription) {
  struct Case {
    const char* completed;  // raw JSON of cloud_upload_completed, or null for a missing key
    bool want;
  };
  // The flag is judged by presence rather than by meaning: false, null and a missing key give
  // false, and anything else gives true, even 0, "no" and an empty object.
  const Case cases[] = {{"true", true},  {"1", true},     {"0", true},     {"\"no\"", true}, {"{}", true},
                        {"false", false}, {"null", false}, {nullptr, false}};
  FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completed ? c.completed : "missing");
    std::string text = R"({"success":true,"magnet_link":"magnet:?x","info_hash":"ab","file_name":"f.txt",)"
                       R"("file_size":5,"share_url":"s9","is_directory":true,"is_encrypted":true,"num_of_files":2,)"
                       R"("created":1700000000,"uploader_token":"ut","cloud_upload_active":true,)"
                       R"("trackers":["wss://a"],"cloud_state":"ok")";
    // The object is still open at this point, so the raw value can be appended as its last key;
    // for the missing case nothing is added and the next line just closes it.
    if (c.completed) text += std::string(R"(,"cloud_upload_completed":)") + c.completed;
    text += "}";
    auto j = JsonParse(text);
    ASSERT_TRUE(j.ok());
    messages::ShareInfoResponse r;
    ASSERT_TRUE(messages::FromJson(*j, r).ok());
    ShareEnv env;
    env.clock = &clock;
    auto share = NewShareInfoFromResponse(r, env);
    EXPECT_TRUE(share->IsStopped());
    share->ReadFields([&](const ShareFields& f) {
      EXPECT_EQ(f.CloudUploadCompleted, c.want);
      EXPECT_EQ(f.MagnetLink, "magnet:?x");
      EXPECT_EQ(f.ShareUrl, "s9");
      EXPECT_TRUE(f.IsDirectory);
      EXPECT_TRUE(f.IsEncrypted);
      EXPECT_EQ(f.NumOfFiles, 2);
      EXPECT_EQ(f.UploaderToken, "ut");
      EXPECT_TRUE(f.CloudUploadActive);
      EXPECT_EQ(f.ServerTrackers, std::vector<std::string>{"wss://a"});
      EXPECT_EQ(f.CloudState, "ok");
      // The response text has no download count, so the new record starts from zero.
      EXPECT_EQ(f.NumberOfDownloads, 0);
      EXPECT_EQ(f.HTTPDownloadURL, "");
      // The refresh time comes from the clock in the env. The fake clock is not advanced, so an
      // exact comparison holds.
      EXPECT_EQ(f.LastRefreshFromServer, ShareTime(clock.Now()));
    });
  }
}

TEST(ShareInfoFromResponse, HttpDownloadUrlEvenWhenEmpty) {
  messages::ShareInfoResponse r;
  r.HTTPDownload = messages::HTTPDownload{"https://cloud/x", ""};
  EXPECT_EQ(NewShareInfoFromResponse(r, ShareEnv{})->GetHTTPDownloadURL(), "https://cloud/x");
  // The download entry is present but its address is empty, which must be copied as an empty
  // string and not treated as an error.
  r.HTTPDownload = messages::HTTPDownload{};
  EXPECT_EQ(NewShareInfoFromResponse(r, ShareEnv{})->GetHTTPDownloadURL(), "");
}

// ---- The database row ----

TEST(ShareDbModel, RowCarriesColumnsAndJson) {
  auto share = FullShare();
  // The row id and the left count are not part of the JSON text, so only their columns can carry
  // them through the round trip below.
  share->SetDBID(9);
  share->SetDBLeft(77);
  auto row = ShareInfoToDBModel(*share);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ID, 9u);
  EXPECT_EQ(row->ShareUrl, "abc123");
  EXPECT_EQ(row->MagnetLink, "magnet:?xt=urn:btih:00");
  EXPECT_EQ(row->FileName, "report.pdf");
  EXPECT_EQ(row->InfoHash, "0123456789abcdef0123456789abcdef01234567");
  // The metainfo is left out of the JSON, which makes this column its only way back.
  EXPECT_EQ(row->MetaInfo, "d4:infodee");
  EXPECT_EQ(row->Created, 1700000000);
  EXPECT_EQ(row->Left, std::optional<int64_t>(77));
  EXPECT_EQ(row->KeyFragment, std::string(43, 'k'));
  EXPECT_EQ(row->Info, share->ToJsonText());

  auto back = DBModelToShareInfo(ShareEnv{}, *row);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ToJsonText(), share->ToJsonText());
  EXPECT_EQ(back->GetDBID(), 9u);
  EXPECT_EQ(back->DBLeft(), std::optional<int64_t>(77));
  EXPECT_EQ(back->GetMetaInfoBencoded(), "d4:infodee");
  EXPECT_TRUE(back->IsStopped());
}

TEST(ShareDbModel, ColumnsOverrideTheJson) {
  // One complete row serves as the base, so each case shows the effect of a single changed column.
  auto row = *ShareInfoToDBModel(*FullShare());
  struct Case {
    const char* name;
    std::function<void(DBShare&)> edit;
    std::function<void(ShareInfo&)> check;
  };
  // Empty columns do not all mean the same. An empty key fragment or share url gives way to the
  // JSON's value, while an empty info hash replaces it. A created time of kZeroTimeUnix also wins
  // over the 1700000000 in the JSON.
  const Case cases[] = {
      {"key fragment column wins", [](DBShare& r) { r.KeyFragment = "column-key"; },
       [](ShareInfo& s) { EXPECT_EQ(s.GetKeyFragment(), "column-key"); }},
      {"empty key fragment column keeps the JSON's", [](DBShare& r) { r.KeyFragment = ""; },
       [](ShareInfo& s) { EXPECT_EQ(s.GetKeyFragment(), std::string(43, 'k')); }},
      {"empty info hash column empties it", [](DBShare& r) { r.InfoHash = ""; },
       [](ShareInfo& s) { EXPECT_EQ(s.GetInfoHash(), ""); }},
      {"empty share url column keeps the JSON's", [](DBShare& r) { r.ShareUrl = ""; },
       [](ShareInfo& s) { EXPECT_EQ(s.GetShareUrl(), "abc123"); }},
      {"null left", [](DBShare& r) { r.Left.reset(); }, [](ShareInfo& s) { EXPECT_FALSE(s.DBLeft().has_value()); }},
      {"zero created", [](DBShare& r) { r.Created = DBShare::kZeroTimeUnix; },
       [](ShareInfo& s) { EXPECT_EQ(s.Meta().Created, DBShare::kZeroTimeUnix); }},
      {"empty info keeps only the columns", [](DBShare& r) { r.Info = ""; },
       [](ShareInfo& s) {
         EXPECT_EQ(s.GetShareUrl(), "abc123");
         EXPECT_EQ(s.GetFileName(), "report.pdf");
         // The uploader token is stored only in the JSON, so it is lost when Info is empty. Empty
         // Info is still a readable row, unlike the undecodable text in the next test.
         EXPECT_EQ(s.GetUploaderToken(), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so no change leaks into the next one.
    DBShare r = row;
    c.edit(r);
    auto share = DBModelToShareInfo(ShareEnv{}, r);
    ASSERT_NE(share, nullptr);
    c.check(*share);
  }
}

TEST(ShareDbModel, UndecodableJsonGivesNoRecord) {
  DBShare row;
  row.ShareUrl = "bad";
  // Three stages of failure: text that is not JSON, JSON that is not an object, and an object with
  // a value of the wrong type. Each gives no record at all, rather than one holding just the share
  // url from its column.
  for (const char* info : {"{not json", "[1,2]", R"({"file_size":"x"})"}) {
    row.Info = info;
    EXPECT_EQ(DBModelToShareInfo(ShareEnv{}, row), nullptr) << info;
  }
}

TEST(ShareDbModel, SaveToDbKeepsTheRowId) {
  testing::FakeShareStore store;
  ShareEnv env;
  env.store = &store;
  auto share = ShareInfo::New(env);
  share->SaveToDb();
  auto first = store.NextSave();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, 0u);
  // The first row went out with ID 0, and the share took over the id the store returned for it.
  EXPECT_NE(share->GetDBID(), 0u);
  share->SaveToDb();
  auto second = store.NextSave();
  ASSERT_TRUE(second.has_value());
  // The second save carries that id, which lets a store update the same row instead of adding
  // another.
  EXPECT_EQ(second->ID, share->GetDBID());
}

}  // namespace
}  // namespace brindlemo::client
