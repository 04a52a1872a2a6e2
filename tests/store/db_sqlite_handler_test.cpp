/*
 * Runs SQLiteDBHandler against real database files in a temporary folder, and tests the date-time
 * text that the handler stores. Many tests act through the handler and then look at the same file
 * with raw SQL or as plain bytes, so they pin both what callers read and what is stored. InitDB
 * creates or migrates the tables and seals clear secrets left by older versions, so a test that
 * needs an old schema must write it before calling Open. Log lines go to a recording hook, and
 * expiry follows a fake clock that moves only when a test advances it.
 */
#include "client/store/sqlite_db_handler.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <iterator>

#include <gtest/gtest.h>

#include "store/db_test_support.h"

namespace brindlemo::client {
namespace {

using testing::RawDB;
using testing::RecordingEntry;
using testing::RecordingHook;
using testing::TempDir;
using utils::Level;

// GoogleTest builds a new fixture for each test, so folder, log and clock start fresh. Handlers
// made within one test share all three, which lets a test close one handler and check what the
// next one finds.
class DBHandlerTest : public ::testing::Test {
 protected:
  // The handler is not initialised yet, which suits tests that expect InitDB to fail. It holds a
  // pointer to clock_, so it must not outlive the fixture. The null argument is where
  // ValuesOfAnotherUserReadAsMissing passes its own DataProtection.
  std::unique_ptr<SQLiteDBHandler> Make() {
    return std::make_unique<SQLiteDBHandler>(RecordingEntry(hook_), path_, nullptr, &clock_);
  }
  // A handler that has run InitDB on the test's file.
  std::unique_ptr<SQLiteDBHandler> Open() {
    auto h = Make();
    // A failure is recorded with EXPECT because ASSERT macros need a function returning void. The
    // test therefore goes on with the handler even when InitDB failed.
    Status st = h->InitDB();
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return h;
  }
  // Reads in binary mode so that the bytes can be compared and searched exactly as stored. A file
  // that cannot be opened gives an empty string.
  std::string FileBytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before path_, whose initialiser calls dir_.file(). Members are destroyed in
  // reverse order, so the folder object also goes last.
  TempDir dir_;
  std::string path_ = dir_.file("unittest.db");
  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
  FakeClock clock_;
};

// Leaves ID unset, so the first SaveShare inserts a row; a test copies the returned id into the
// share when it wants later saves to update that row. The same key fragment sits in Info and in
// KeyFragment, so one search for it covers both columns.
DBShare SampleShare(std::string url) {
  DBShare s;
  s.ShareUrl = std::move(url);
  s.MagnetLink = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  s.FileName = "holiday photos";
  s.Info = R"({"share_url":"u","uploader_token":"tok-SECRET-1","key_fragment":"kf-SECRET-2"})";
  s.InfoHash = "0123456789abcdef0123456789abcdef01234567";
  // The explicit length of 11 keeps the zero byte, which would otherwise end the string after
  // "d4:info". The literal is split before the last "e" because that letter is a hex digit and
  // would be read as part of \xff.
  s.MetaInfo = std::string("d4:info\0\x01\xff" "e", 11);
  s.Created = 1700000000;
  s.Left = 12345;
  s.KeyFragment = "kf-SECRET-2";
  return s;
}

// Compares field by field so that a failure names the column. A column added to DBShare must be
// added here too, or the round-trip tests will not notice its loss.
void ExpectSameRow(const DBShare& got, const DBShare& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.ShareUrl, want.ShareUrl);
  EXPECT_EQ(got.MagnetLink, want.MagnetLink);
  EXPECT_EQ(got.FileName, want.FileName);
  EXPECT_EQ(got.Info, want.Info);
  EXPECT_EQ(got.InfoHash, want.InfoHash);
  EXPECT_EQ(got.MetaInfo, want.MetaInfo);
  EXPECT_EQ(got.Created, want.Created);
  EXPECT_EQ(got.Left, want.Left);
  EXPECT_EQ(got.KeyFragment, want.KeyFragment);
}

// ---- schema and migration -------------------------------------------------

TEST_F(DBHandlerTest, NewFileGetsBothTablesAndNoMigration) {
  auto h = Open();
  EXPECT_TRUE(hook_->Has(Level::Debug, "db path: " + path_));
  EXPECT_TRUE(hook_->Has(Level::Debug, "db created"));
  EXPECT_FALSE(hook_->AnyContains("Migrating old shares"));

  RawDB raw(path_);
  std::string cols;
  // Joins every column's name and type in table order, so a renamed, retyped, moved or extra
  // column changes the text. Types are lowercased because their case has no meaning in SQLite.
  for (auto& r : raw.Query("SELECT name || ' ' || lower(type) FROM pragma_table_info('db_shares')")) cols += r[0] + ",";
  EXPECT_EQ(cols,
            "id integer,share_url text,magnet_link text,file_name text,info mediumtext,info_hash text,"
            "meta_info longblob,created datetime,left integer,key_fragment text,");
  cols.clear();
  for (auto& r : raw.Query("SELECT name || ' ' || lower(type) FROM pragma_table_info('settings')")) cols += r[0] + ",";
  EXPECT_EQ(cols, "id integer,name text,value text,updated_at datetime,created_at datetime,expires_at datetime,");
  EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='InfoHashIndex'"), "1");
  // The column name is quoted because UNIQUE is an SQL keyword.
  EXPECT_EQ(raw.One("SELECT \"unique\" FROM pragma_index_list('settings') WHERE name='idx_settings_name'"), "1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM pragma_index_list('settings') WHERE name='idx_settings_expires_at'"),
            "1");
}

TEST_F(DBHandlerTest, LegacySharesAreCopiedOnceAndTheOldTableDropped) {
  {
    // The inner block closes this connection before the handler opens the file and changes its
    // tables.
    RawDB raw(path_);
    raw.Exec("CREATE TABLE shares (id integer primary key, share_url text, magnet_link text, file_name text, "
             "info text)");
    raw.Exec("INSERT INTO shares (share_url, magnet_link, file_name, info) VALUES "
             "('dup', 'm-old', 'old.txt', '{\"share_url\":\"dup\"}'), "
             "('fresh', 'm-fresh', 'fresh.txt', '{\"share_url\":\"fresh\",\"key_fragment\":\"legacy-kf\"}')");
    // A newer schema already holds "dup": only "fresh" may be copied.
    raw.Exec("CREATE TABLE db_shares (id integer PRIMARY KEY AUTOINCREMENT, share_url text, magnet_link text, "
             "file_name text, info mediumtext)");
    raw.Exec("INSERT INTO db_shares (share_url, magnet_link, file_name, info) VALUES "
             "('dup', 'm-new', 'new.txt', '{\"share_url\":\"dup\"}')");
  }
  auto h = Open();
  EXPECT_FALSE(hook_->Has(Level::Debug, "db created"));
  EXPECT_TRUE(hook_->Has(Level::Debug, "Migrating old shares to new DB schema"));
  EXPECT_TRUE(hook_->Has(Level::Debug, "Dropped old shares table"));

  auto all = h->GetAllShares();
  ASSERT_TRUE(all.ok());
  // One row was there already and one was copied. "dup" keeps its newer link m-new, so a row in
  // the new table wins over an old one with the same share URL.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ShareUrl, "dup");
  EXPECT_EQ((*all)[0].MagnetLink, "m-new");
  EXPECT_EQ((*all)[1].ShareUrl, "fresh");
  EXPECT_EQ((*all)[1].Info, "{\"share_url\":\"fresh\",\"key_fragment\":\"legacy-kf\"}");
  // The old table had no such columns, so a copied row reads as zero time, no Left value and an
  // empty hash.
  EXPECT_EQ((*all)[1].Created, DBShare::kZeroTimeUnix);
  EXPECT_FALSE((*all)[1].Left.has_value());
  EXPECT_EQ((*all)[1].InfoHash, "");

  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name='shares'"), "0");
  // Columns missing from the older db_shares were added.
  EXPECT_EQ(raw.One("SELECT count(*) FROM pragma_table_info('db_shares') WHERE name IN ('left','key_fragment')"),
            "2");
  // The clear secrets the old version wrote are protected now.
  EXPECT_EQ(FileBytes().find("legacy-kf"), std::string::npos);
}

TEST_F(DBHandlerTest, FailedLegacyCopyKeepsTheOldTable) {
  {
    RawDB raw(path_);
    // No info column: the copy statement cannot run.
    raw.Exec("CREATE TABLE shares (share_url text, magnet_link text, file_name text)");
    raw.Exec("INSERT INTO shares VALUES ('a', 'm', 'f')");
  }
  // Open expects InitDB to succeed, so a failed copy is logged and does not stop the start. The
  // old table has to survive it, because it still holds the one copy of the share.
  auto h = Open();
  EXPECT_TRUE(hook_->AnyContains("failed to migrate old shares: "));
  EXPECT_FALSE(hook_->AnyContains("Dropped old shares table"));
  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM shares"), "1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM db_shares"), "0");
}

TEST_F(DBHandlerTest, UnopenableFileFailsInitAndLaterOperationsDegrade) {
  // SQLite creates a missing file but not a missing folder, so the connection itself fails.
  path_ = dir_.file("missing-folder/unittest.db");
  auto h = Make();
  Status st = h->InitDB();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("failed to connect database: ")) << st.error().Text();

  // GetSetting returns a plain value with no room for an error, so it falls back to the default
  // and the cause shows up in the log. The share operations return the failure to the caller.
  EXPECT_EQ(h->GetSetting("PeerId", "fallback"), "fallback");
  EXPECT_TRUE(hook_->AnyContains("failed to connect database: "));
  EXPECT_FALSE(h->RemoveShare("x").ok());
  EXPECT_FALSE(h->GetAllShares().ok());
  EXPECT_FALSE(h->SaveShare(SampleShare("x")).ok());
}

TEST_F(DBHandlerTest, NotADatabaseFailsMigrationAndIsLeftAlone) {
  // SQLite looks at a file's header when it first reads it, not when it opens it. The failure
  // therefore comes from the migration step, with a different message from that of a file that
  // cannot be opened.
  const std::string junk(4096, 'j');
  std::ofstream(path_, std::ios::binary) << junk;
  auto h = Make();
  Status st = h->InitDB();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("Could not migrate database: ")) << st.error().Text();
  // Identical bytes prove that the handler did not replace a foreign file with a new database.
  EXPECT_EQ(FileBytes(), junk);
}

// ---- shares -------------------------------------------------------------------

TEST_F(DBHandlerTest, SaveInsertsThenUpdatesThenRestoresADeletedRow) {
  auto h = Open();
  DBShare s = SampleShare("share-1");
  auto id = h->SaveShare(s);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_GT(*id, 0u);
  // With the id set, the next save targets this row. Without it, a second row with the same URL
  // would be added, as LookupsByShareUrl does on purpose.
  s.ID = *id;

  auto got = h->GetShare("share-1");
  ASSERT_TRUE(got.ok() && got->has_value());
  ExpectSameRow(**got, s);

  // A second save overwrites every column of the same row.
  s.FileName = "renamed";
  // Emptied fields show that an update writes empty values too, rather than skipping them and
  // leaving the old ones.
  s.Left.reset();
  s.MetaInfo.clear();
  s.KeyFragment.clear();
  ASSERT_EQ(*h->SaveShare(s), s.ID);
  got = h->GetShare("share-1");
  ASSERT_TRUE(got.ok() && got->has_value());
  ExpectSameRow(**got, s);
  EXPECT_EQ(h->GetAllShares()->size(), 1u);

  // Deleted meanwhile: the save brings the row back under the same id.
  ASSERT_TRUE(h->RemoveShare("share-1").ok());
  // An update that matched no row would lose the share without notice. The save has to insert it
  // again under the id the caller already holds.
  ASSERT_EQ(*h->SaveShare(s), s.ID);
  got = h->GetShare("share-1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->ID, s.ID);
}

TEST_F(DBHandlerTest, LookupsByShareUrl) {
  auto h = Open();
  EXPECT_FALSE(h->GetShare("nobody")->has_value());
  DBShare a = SampleShare("twice");
  a.FileName = "first";
  DBShare b = SampleShare("twice");
  b.FileName = "second";
  DBShare other = SampleShare("other");
  uint64_t idA = *h->SaveShare(a);
  uint64_t idOther = *h->SaveShare(other);
  // Saved after the unrelated share, so the listing below can tell id order from grouping by URL.
  // Share URLs are not unique: GetShare returns the row with the lowest id, and RemoveShare
  // deletes every row with that URL.
  uint64_t idB = *h->SaveShare(b);
  ASSERT_LT(idA, idB);

  auto got = h->GetShare("twice");
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->FileName, "first");

  auto all = h->GetAllShares();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, idA);
  EXPECT_EQ((*all)[1].ID, idOther);
  EXPECT_EQ((*all)[2].ID, idB);

  ASSERT_TRUE(h->RemoveShare("twice").ok());
  EXPECT_FALSE(h->GetShare("twice")->has_value());
  EXPECT_EQ(h->GetAllShares()->size(), 1u);
  EXPECT_TRUE(h->RemoveShare("twice").ok());  // nothing left: still no error

  EXPECT_FALSE(h->GetShareByInfoHash(other.InfoHash)->has_value());
  EXPECT_FALSE(h->RemoveShareByHash(other.InfoHash).ok());
  EXPECT_EQ(h->GetAllShares()->size(), 1u);
}

TEST_F(DBHandlerTest, CreatedIsLocalTimeTextAndReadsAsTheSameInstant) {
  auto h = Open();
  DBShare s = SampleShare("t");
  s.Created = 1700000000;
  s.ID = *h->SaveShare(s);
  RawDB raw(path_);
  std::string text = raw.One("SELECT created FROM db_shares");
  // The stored text depends on the machine's time zone, so the test compares the parsed instant
  // and not the characters.
  auto parsed = ParseDBTime(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(parsed->sec, 1700000000);
  // Rows of other writers: UTC text, another offset, null.
  raw.Exec("UPDATE db_shares SET created = '2023-11-14 22:13:20+00:00'");
  EXPECT_EQ((*h->GetShare("t"))->Created, 1700000000);
  // 03:43:20.5 at +05:30 is 22:13:20.5 UTC on the day before. Created holds whole seconds, so the
  // half second is dropped.
  raw.Exec("UPDATE db_shares SET created = '2023-11-15 03:43:20.5+05:30'");
  EXPECT_EQ((*h->GetShare("t"))->Created, 1700000000);
  // Null reads as the zero-time constant, the same value a migrated row without a date gets.
  raw.Exec("UPDATE db_shares SET created = NULL");
  EXPECT_EQ((*h->GetShare("t"))->Created, DBShare::kZeroTimeUnix);
}

TEST_F(DBHandlerTest, ClearPersistedKeyFragmentsStripsColumnAndJson) {
  auto h = Open();
  DBShare s = SampleShare("k");
  s.Info = R"({"share_url":"k","key_fragment":"kf-SECRET-2","uploader_token":"tok"})";
  s.ID = *h->SaveShare(s);
  DBShare plain = SampleShare("plain");
  // This row has no key fragment, so its Info must come out exactly as it went in.
  plain.Info = R"({"share_url":"plain"})";
  plain.KeyFragment.clear();
  plain.ID = *h->SaveShare(plain);

  ASSERT_TRUE(h->ClearPersistedKeyFragments().ok());
  auto got = *h->GetShare("k");
  EXPECT_EQ(got->KeyFragment, "");
  // Just the key_fragment member is gone; the others keep their values and order.
  EXPECT_EQ(got->Info, R"({"share_url":"k","uploader_token":"tok"})");
  EXPECT_EQ((*h->GetShare("plain"))->Info, plain.Info);
}

// ---- settings -------------------------------------------------------------------

TEST_F(DBHandlerTest, SettingExpiresStrictlyAfterItsInstant) {
  auto h = Open();
  EXPECT_EQ(h->GetSetting("trackers", "dflt"), "dflt");
  // A setting that was never written also gives the default, but without the log line that marks
  // an expired one.
  EXPECT_FALSE(hook_->AnyContains("expired"));

  ASSERT_TRUE(h->SetSettingWithExpiration("trackers", "[\"t1\"]", std::chrono::seconds(30)).ok());
  // The three reads fall at 30 s minus 1 ns, at exactly 30 s, and at 30 s plus 1 ns. Only the last
  // is past the expiry.
  clock_.Advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
  EXPECT_EQ(h->GetSetting("trackers", "dflt"), "[\"t1\"]");
  clock_.Advance(std::chrono::nanoseconds(1));  // exactly at the expiry: still valid
  EXPECT_EQ(h->GetSetting("trackers", "dflt"), "[\"t1\"]");
  EXPECT_FALSE(hook_->AnyContains("expired"));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(h->GetSetting("trackers", "dflt"), "dflt");
  EXPECT_TRUE(hook_->Has(Level::Debug, "setting trackers expired"));
  // The expired row stays until written again.
  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM settings WHERE name='trackers'"), "1");
}

TEST_F(DBHandlerTest, SetSettingKeepsAnEarlierExpiryAndCreationTime) {
  auto h = Open();
  ASSERT_TRUE(h->SetSettingWithExpiration("turn_info", "v1", std::chrono::seconds(60)).ok());
  auto before = *h->GetSettingRow("turn_info");
  ASSERT_TRUE(before.has_value() && before->ExpiresAt.has_value());

  clock_.Advance(std::chrono::seconds(10));
  // SetSetting changes the value and UpdatedAt, and leaves the expiry of 60 s after the first
  // write in place.
  ASSERT_TRUE(h->SetSetting("turn_info", "v2").ok());
  auto after = *h->GetSettingRow("turn_info");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Value, "v2");
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(after->ExpiresAt, before->ExpiresAt);
  EXPECT_EQ(after->UpdatedAt, clock_.Now());

  EXPECT_EQ(h->GetSetting("turn_info", "d"), "v2");
  // 10 s and 51 s make 61 s since the first write, past the kept expiry. Had the second write
  // cleared the expiry, v2 would still be returned.
  clock_.Advance(std::chrono::seconds(51));
  EXPECT_EQ(h->GetSetting("turn_info", "d"), "d");

  // Writing with an expiry again replaces it.
  ASSERT_TRUE(h->SetSettingWithExpiration("turn_info", "v3", std::chrono::seconds(5)).ok());
  EXPECT_EQ(h->GetSetting("turn_info", "d"), "v3");

  ASSERT_TRUE(h->SetSetting("PeerId", "brndAAAABBBBCCCCDDDD").ok());
  EXPECT_EQ(h->GetSetting("PeerId", "x"), "brndAAAABBBBCCCCDDDD");
  ASSERT_TRUE(h->ClearAllSettings().ok());
  EXPECT_EQ(h->GetSetting("PeerId", "x"), "x");
}

TEST_F(DBHandlerTest, ExpiryWrittenInAnotherZoneComparesAsAnInstant) {
  auto h = Open();
  // Creates the single settings row without an expiry; the raw updates below fill it in and so
  // need no WHERE clause.
  ASSERT_TRUE(h->SetSetting("forward_servers", "list").ok());
  RawDB raw(path_);
  // clock_.Now() is the expiry instant, written at +05:00, -03:00 and UTC.
  DBTime now = DBTime::FromSystem(clock_.Now());
  // Build texts by hand so the test does not depend on the machine's zone.
  int64_t s = now.sec;
  // Writes the same instant as the wall-clock time of a given offset. For -3 hours it subtracts
  // 10800 seconds from the UTC time and appends "-03:00". Compared as text these forms would sort
  // differently, so they agree only if the handler compares instants.
  auto text = [&](int64_t off) {
    int64_t local = s + off;
    time_t t = static_cast<time_t>(local);
    struct tm tm {};
    // gmtime_r on the shifted seconds yields the local wall time without consulting the machine's
    // zone.
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = buf;
    // Adding 1,000,000,000 and dropping the first digit pads to nine places: 5 becomes 1000000005,
    // then "000000005".
    if (now.nsec != 0) out += "." + std::to_string(1000000000 + now.nsec).substr(1);
    // The sign is printed separately, so hours and minutes are taken from the absolute value.
    int64_t a = off < 0 ? -off : off;
    char o[16];
    snprintf(o, sizeof o, "%c%02d:%02d", off < 0 ? '-' : '+', int(a / 3600), int(a / 60 % 60));
    return out + o;
  };
  for (int64_t off : {int64_t{5 * 3600}, int64_t{-3 * 3600}, int64_t{0}}) {
    SCOPED_TRACE(text(off));
    raw.Exec("UPDATE settings SET expires_at = '" + text(off) + "'");
    EXPECT_EQ(h->GetSetting("forward_servers", "d"), "list");
  }
  // `s` and `now` were captured earlier, so text() still writes the old instant, which now lies 1
  // ns in the past.
  clock_.Advance(std::chrono::nanoseconds(1));
  for (int64_t off : {int64_t{5 * 3600}, int64_t{-3 * 3600}}) {
    SCOPED_TRACE(text(off));
    raw.Exec("UPDATE settings SET expires_at = '" + text(off) + "'");
    EXPECT_EQ(h->GetSetting("forward_servers", "d"), "d");
  }
}

// ---- protection at rest ------------------------------------------------------------

TEST_F(DBHandlerTest, SecretsAreNotOnDiskInTheClear) {
  {
    auto h = Open();
    ASSERT_TRUE(h->SaveShare(SampleShare("s")).ok());
    ASSERT_TRUE(h->SetSettingWithExpiration("turn_info", R"({"credential":"turn-SECRET-3"})",
                                            std::chrono::hours(1))
                    .ok());
    ASSERT_TRUE(h->Close().ok());
  }
  const std::string bytes = FileBytes();
  // The three secrets cover the info column, the key_fragment column and a setting's value.
  for (const char* secret : {"tok-SECRET-1", "kf-SECRET-2", "turn-SECRET-3"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    // Statements are traced with placeholders, never with bound values.
    EXPECT_FALSE(hook_->AnyContains(secret));
  }
  // Shows that statements were in fact logged, so the search for secrets above did not pass on an
  // empty log.
  EXPECT_TRUE(hook_->AnyContains("[Rows affected 1] [err: <nil>]"));
  RawDB raw(path_);
  EXPECT_TRUE(raw.One("SELECT info FROM db_shares").starts_with(DataProtection::kMarker));
  EXPECT_TRUE(raw.One("SELECT key_fragment FROM db_shares").starts_with(DataProtection::kMarker));
  EXPECT_TRUE(raw.One("SELECT value FROM settings").starts_with(DataProtection::kMarker));

  // Read back through a new handler.
  auto h = Open();
  EXPECT_EQ((*h->GetShare("s"))->KeyFragment, "kf-SECRET-2");
  EXPECT_EQ(h->GetSetting("turn_info", ""), R"({"credential":"turn-SECRET-3"})");
}

TEST_F(DBHandlerTest, ClearValuesOfOlderVersionsAreRead) {
  // The tables must exist before the raw inserts. Since InitDB has already run, the inserted
  // values stay clear until the next start, and the handler has to accept text without the marker.
  auto h = Open();
  RawDB raw(path_);
  raw.Exec("INSERT INTO db_shares (share_url, info, key_fragment) VALUES "
           "('old', '{\"share_url\":\"old\"}', 'q1w2e3r4t5y6u7i8o9p0-_q1w2e3r4t5y6u7i8o9p0a')");
  raw.Exec("INSERT INTO settings (name, value) VALUES ('PeerId', 'brndOLDOLDOLDOLDOLD1')");
  auto got = *h->GetShare("old");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Info, "{\"share_url\":\"old\"}");
  EXPECT_EQ(got->KeyFragment, "q1w2e3r4t5y6u7i8o9p0-_q1w2e3r4t5y6u7i8o9p0a");
  EXPECT_EQ(h->GetSetting("PeerId", "new"), "brndOLDOLDOLDOLDOLD1");

  // The next start protects them in place; they still read the same.
  h.reset();
  h = Open();
  EXPECT_TRUE(raw.One("SELECT value FROM settings").starts_with(DataProtection::kMarker));
  EXPECT_EQ(h->GetSetting("PeerId", "new"), "brndOLDOLDOLDOLDOLD1");
  EXPECT_EQ((*h->GetShare("old"))->KeyFragment, "q1w2e3r4t5y6u7i8o9p0-_q1w2e3r4t5y6u7i8o9p0a");
}

TEST_F(DBHandlerTest, ValuesOfAnotherUserReadAsMissing) {
  TempDir otherHome;
  {
    // Written under another key, as in a database copied from another user.
    auto foreign = std::make_shared<DataProtection>(otherHome.path());
    // Uses its own key folder, while Open below creates a handler without this DataProtection, so
    // the sealed values cannot be opened.
    SQLiteDBHandler h(RecordingEntry(hook_), path_, foreign, &clock_);
    ASSERT_TRUE(h.InitDB().ok());
    ASSERT_TRUE(h.SaveShare(SampleShare("theirs")).ok());
    ASSERT_TRUE(h.SetSetting("PeerId", "brndTHEIRSTHEIRS0001").ok());
  }
  auto h = Open();
  auto got = *h->GetShare("theirs");
  ASSERT_TRUE(got.has_value());
  // An unreadable column comes back empty without failing the row, and columns stored in the
  // clear, such as the file name, remain usable.
  EXPECT_EQ(got->Info, "");
  EXPECT_EQ(got->KeyFragment, "");
  EXPECT_EQ(got->FileName, "holiday photos");
  EXPECT_EQ(h->GetSetting("PeerId", "mine"), "mine");

  // Cleaning key fragments must not wipe an info value it cannot read.
  RawDB raw(path_);
  // The stored text is compared because the handler reads this value as "". Stripping the key from
  // that and writing it back would destroy the sealed original. The key_fragment column can be
  // emptied without being read.
  const std::string storedInfo = raw.One("SELECT info FROM db_shares");
  ASSERT_TRUE(h->ClearPersistedKeyFragments().ok());
  EXPECT_EQ(raw.One("SELECT info FROM db_shares"), storedInfo);
  EXPECT_EQ(raw.One("SELECT key_fragment FROM db_shares"), "");
}

// ---- durability ----------------------------------------------------------------------

TEST_F(DBHandlerTest, KilledProcessLosesNothingThatWasSaved) {
  // No handler is open at this point, because an SQLite connection must not be carried across a
  // fork. Parent and child each open their own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child writes and dies without closing anything.
    auto logger = std::make_shared<utils::Logger>(utils::Level::Error);
    SQLiteDBHandler h(utils::Entry(logger), path_, nullptr, &clock_);
    bool ok = h.InitDB().ok();
    DBShare s = SampleShare("survivor");
    auto id = h.SaveShare(s);
    ok = ok && id.ok();
    // Reusing the id makes the second save an update, so the parent must find one row with Left
    // equal to 7.
    s.ID = id.ok() ? *id : 0;
    s.Left = 7;
    ok = ok && h.SaveShare(s).ok();
    ok = ok && h.SetSetting("PeerId", "brndSURVIVOR00000001").ok();
    ok = ok && h.SetSettingWithExpiration("trackers", "[]", std::chrono::hours(1)).ok();
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process. Code 3 means a save failed, and 4 that the kill did not take effect.
    if (!ok) _exit(3);
    ::kill(::getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by SIGKILL is reached only after every save reported success, so whatever the parent
  // misses afterwards was lost despite that report.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  auto h = Open();
  auto got = *h->GetShare("survivor");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Left, 7);
  EXPECT_EQ(got->KeyFragment, "kf-SECRET-2");
  EXPECT_EQ(h->GetAllShares()->size(), 1u);
  EXPECT_EQ(h->GetSetting("PeerId", ""), "brndSURVIVOR00000001");
  EXPECT_EQ(h->GetSetting("trackers", "none"), "[]");
}

TEST_F(DBHandlerTest, CloseWhileOtherThreadsWriteLosesNothing) {
  auto h = Open();
  constexpr int kThreads = 4;
  constexpr int kSaves = 25;
  std::atomic<bool> done{false};
  // Threads count their failures here, and the main thread checks the total once all have been
  // joined.
  std::atomic<int> failures{0};
  // Closes the connection over and over while the writers run; each
  // operation must reopen it rather than use a closed handle.
  std::thread closer([&] {
    while (!done.load()) {
      if (!h->Close().ok()) failures++;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kSaves; i++) {
        // Each thread and step has its own URL, so 4 times 25 saves must leave exactly 100 rows.
        DBShare s = SampleShare(fmt::format("t{}-{}", t, i));
        if (!h->SaveShare(s).ok()) failures++;
        if (!h->SetSetting(fmt::format("k{}", t), std::to_string(i)).ok()) failures++;
      }
    });
  }
  // The writers are joined before `done` is set, so the closer keeps closing for as long as they
  // write. The closer is joined before the checks, so its failures are counted and no Close runs
  // during the final reads.
  for (auto& w : writers) w.join();
  done = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h->GetAllShares()->size(), size_t{kThreads * kSaves});
  // Each thread writes its own key with 0 to 24 in order, so the last value must be 24.
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(h->GetSetting(fmt::format("k{}", t), ""), std::to_string(kSaves - 1));
}

TEST_F(DBHandlerTest, CloseThenUseOpensAgain) {
  auto h = Open();
  ASSERT_TRUE(h->SetSetting("PeerId", "brndP").ok());
  ASSERT_TRUE(h->Close().ok());
  ASSERT_TRUE(h->Close().ok());  // nothing open: no error
  EXPECT_EQ(h->GetSetting("PeerId", ""), "brndP");
}

// ---- date-time text --------------------------------------------------------------------

TEST(DBTimeText, ParsesTheFormsDriversWrite) {
  struct Case {
    const char* text;
    std::optional<DBTime> want;
  };
  // Text without an offset counts as UTC. Missing parts count as zero: without seconds the instant
  // is 20 s earlier, and a bare date is midnight, 80,000 s before 22:13:20. Impossible dates, hour
  // 24, an offset without a colon and a point without digits are refused, not rounded or guessed.
  const Case cases[] = {
      {"2023-11-14 22:13:20+00:00", DBTime{1700000000, 0}},
      {"2023-11-14T22:13:20Z", DBTime{1700000000, 0}},
      {"2023-11-14 22:13:20", DBTime{1700000000, 0}},
      {"2023-11-15 00:13:20.123456789+02:00", DBTime{1700000000, 123456789}},
      {"2023-11-14 19:13:20.5-03:00", DBTime{1700000000, 500000000}},
      {"2023-11-14 22:13", DBTime{1699999980, 0}},
      {"2023-11-14", DBTime{1699920000, 0}},
      {"0001-01-01 00:00:00+00:00", DBTime{DBShare::kZeroTimeUnix, 0}},
      {"2023-02-30 00:00:00", std::nullopt},
      {"2023-11-14 24:00:00", std::nullopt},
      {"2023-11-14 22:13:20+0200", std::nullopt},
      {"2023-11-14 22:13:20.", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDBTime(c.text), c.want);
  }
}

TEST(DBTimeText, FormatRoundTripsAndTrimsTheFraction) {
  // {-1, 999999999} is one nanosecond before 1970: the seconds round down and the nanoseconds
  // count forward from there, even for negative times.
  for (DBTime t : {DBTime{1700000000, 0}, DBTime{1700000000, 120000000}, DBTime{1700000000, 1},
                   DBTime{0, 0}, DBTime{-1, 999999999}, DBTime{DBShare::kZeroTimeUnix, 0}}) {
    std::string text = FormatDBTime(t);
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseDBTime(text), t);
    // Date, blank, time, offset "+hh:mm" or "-hh:mm" at the end.
    ASSERT_GE(text.size(), 25u);
    // Ten characters of date, a blank, eight of time and six of offset make 25, the shortest form.
    // A fraction lengthens the middle, so the offset is checked from the end.
    EXPECT_EQ(text[10], ' ');
    EXPECT_TRUE(text[text.size() - 6] == '+' || text[text.size() - 6] == '-');
    EXPECT_EQ(text[text.size() - 3], ':');
  }
  // The seconds read 20 in any zone, because an offset that is not whole minutes is written as
  // UTC.
  EXPECT_NE(FormatDBTime({1700000000, 120000000}).find(":20.12"), std::string::npos);
  EXPECT_EQ(FormatDBTime({1700000000, 0}).find('.'), std::string::npos);
}

// Sets the process's zone for one test (POSIX zone strings need no tzdata).
class ScopedTZ {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. The environment belongs to the whole process, so no other thread should use it
  // meanwhile.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ for later local-time conversions.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was unset is removed again, since an empty TZ does not mean the same as
    // none.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DBTimeText, WritesLocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count westward, so their sign is the reverse of the written offset:
  // "XST-5:30" is +05:30 and "YST3" is -03:00.
  const Case cases[] = {
      {"UTC0", "2023-11-14 22:13:20+00:00"},
      {"XST-5:30", "2023-11-15 03:43:20+05:30"},
      {"YST3", "2023-11-14 19:13:20-03:00"},
      // An offset with seconds cannot be written: the instant goes out in UTC.
      {"LMT-0:53:28", "2023-11-14 22:13:20+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Restored at the end of each pass, so the cases do not affect one another or later tests.
    ScopedTZ zone(c.tz);
    EXPECT_EQ(FormatDBTime({1700000000, 0}), c.want);
    EXPECT_EQ(ParseDBTime(c.want), (DBTime{1700000000, 0}));
  }
}

}  // namespace
}  // namespace brindlemo::client
