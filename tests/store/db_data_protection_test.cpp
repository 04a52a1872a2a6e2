#include "client/store/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/db_test_support.h"

namespace brindlemo::client {
namespace {

using testing::TempDir;

TEST(DBDataProtection, RoundTripHidesTheValueAndKeepsTheKeyPrivate) {
  TempDir dir;
  DataProtection p(dir.path());
  const std::string secret = "PdSgVkYp3s6v9y$B&E)H@McQfTjWnZr4u7x!A%C*F-J";
  auto sealed = p.Protect(secret);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  EXPECT_TRUE(sealed->starts_with(DataProtection::kMarker));
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  EXPECT_EQ(sealed->find("PdSgVk"), std::string::npos);

  auto opened = p.Unprotect(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, secret);

  // The same value twice gives two different texts (fresh nonce each time).
  EXPECT_NE(*p.Protect(secret), *sealed);

  struct stat st {};
  ASSERT_EQ(::stat(p.KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Another instance over the same folder reads the same key.
  DataProtection again(dir.path());
  auto reopened = again.Unprotect(*sealed);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  EXPECT_EQ(*reopened, secret);
}

TEST(DBDataProtection, ClearAndEmptyValuesPassUnchanged) {
  TempDir dir;
  DataProtection p(dir.path());
  for (std::string clear : {std::string("{\"share_url\":\"abc\"}"), std::string("brndAbCdEfGhIjKlMnOp"),
                            std::string("q1w2e3r4t5y6u7i8o9p0-_q1w2e3r4t5y6u7i8o9p0a"), std::string()}) {
    SCOPED_TRACE(clear);
    auto r = p.Unprotect(clear);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, clear);
  }
  auto empty = p.Protect("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  // Reading clear values never needs (or makes) a key.
  EXPECT_FALSE(std::filesystem::exists(p.KeyFilePath()));
}

TEST(DBDataProtection, DamagedOrForeignValuesAreRefused) {
  TempDir dir, other;
  DataProtection p(dir.path());
  const std::string sealed = *p.Protect("turn-credential-42");

  std::string flipped = sealed;
  char& c = flipped[DataProtection::kMarker.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  std::string truncated = sealed.substr(0, sealed.size() - 4);
  std::string garbage = std::string(DataProtection::kMarker) + "not base64 at all";

  for (const std::string& bad : {flipped, truncated, garbage}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(p.Unprotect(bad).ok());
  }

  // A value made under another key (another user, another machine).
  DataProtection foreign(other.path());
  (void)*foreign.Protect("x");
  auto r = foreign.Unprotect(sealed);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("authentication failed"), std::string::npos) << r.error().Text();
}

TEST(DBDataProtection, UnprotectWithoutKeyFileFailsAndMakesNone) {
  TempDir dir, empty;
  const std::string sealed = *DataProtection(dir.path()).Protect("secret");
  DataProtection p(empty.path());
  EXPECT_FALSE(p.Unprotect(sealed).ok());
  EXPECT_FALSE(std::filesystem::exists(p.KeyFilePath()));
}

TEST(DBDataProtection, KeyFileIsCheckedBeforeUse) {
  TempDir dir;
  {
    DataProtection p(dir.path());
    ASSERT_TRUE(p.Protect("v").ok());
  }
  const std::string keyPath = dir.file(std::string(DataProtection::kKeyFileName));

  // A loosened mode is put right when the key is next read.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  {
    DataProtection p(dir.path());
    ASSERT_TRUE(p.Protect("v").ok());
    struct stat st {};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A key file of the wrong size is refused, not padded or replaced.
  {
    std::ofstream(keyPath, std::ios::trunc) << "short";
    DataProtection p(dir.path());
    auto r = p.Protect("v");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("has 5 bytes"), std::string::npos) << r.error().Text();
  }

  // A symbolic link in place of the key file is not followed.
  {
    std::filesystem::remove(keyPath);
    std::ofstream(dir.file("elsewhere")) << std::string(32, 'k');
    std::filesystem::create_symlink(dir.file("elsewhere"), keyPath);
    DataProtection p(dir.path());
    EXPECT_FALSE(p.Protect("v").ok());
  }
}

}  // namespace
}  // namespace brindlemo::client
