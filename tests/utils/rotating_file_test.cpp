/*
 * Exercises a size-limited log file in a real temporary folder: creation with private modes,
 * rotation into gzip backups, refusal of oversized writes and removal of old backups. The fixture
 * gives each test its own root folder and a fake clock, which Options passes to the file, so
 * backup names can be compared as exact strings. Part of the work after a rotation finishes later,
 * so the tests call WaitForMaintenance before they list the folder or open a backup.
 */
#include "utils/rotating_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindlemo::utils {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unpacks in steps of up to 4096 bytes until gzread returns 0 at the end or a negative value on an
// error. A file that cannot be opened yields a marker text, so the caller's comparison fails with
// a visible reason.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type bits and leaves the permissions. EXPECT is used because ASSERT
// cannot return from a function with a result; if stat fails, the zeroed struct gives mode 0.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under 022, group and others would keep read access by default, so the 0700 and 0600 checks
    // can pass only if the code asks for those modes itself. The mask belongs to the whole
    // process, hence the restore in TearDown.
    old_umask_ = umask(022);
    root_ = fs::temp_directory_path() /
            ("rotating-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only root_ exists at this point. Tests that need dir_ beforehand create it themselves, and
    // the others rely on the first write to do so.
    dir_ = root_ / "data" / "nested";
    file_ = dir_ / "brindlemo.log";
  }
  void TearDown() override {
    fs::remove_all(root_);
    umask(old_umask_);
  }
  RotatingFileOptions Options(std::int64_t max) {
    RotatingFileOptions o;
    o.filename = file_.string();
    o.max_size_bytes = max;
    o.clock = &clock_;
    return o;
  }

  mode_t old_umask_;
  fs::path root_, dir_, file_;
  FakeClock clock_;  // starts at 2024-01-02T03:00:00 UTC
};

TEST_F(RotatingFileTest, CreatesMissingFolderPrivateAndFilePrivate) {
  RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("line 1\n").ok());
  EXPECT_EQ(ReadFile(file_), "line 1\n");
  EXPECT_EQ(ModeOf(root_ / "data"), 0700u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(file_), 0600u);
}

TEST_F(RotatingFileTest, RotatesIntoOneCompressedUtcStampedBackup) {
  {
    RotatingFile f(Options(20));
    ASSERT_TRUE(f.Write("0123456789\n").ok());  // 11 bytes
    ASSERT_TRUE(f.Write("abcdefgh\n").ok());    // 20: exactly full, still fits
    ASSERT_TRUE(f.Write("next\n").ok());        // would pass 20: rotate first
    f.WaitForMaintenance();
    EXPECT_EQ(ReadFile(file_), "next\n");
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"brindlemo-2024-01-02T03-00-00.000.log.gz", "brindlemo.log"}));
    EXPECT_EQ(Gunzip(dir_ / "brindlemo-2024-01-02T03-00-00.000.log.gz"), "0123456789\nabcdefgh\n");
    EXPECT_EQ(ModeOf(dir_ / "brindlemo-2024-01-02T03-00-00.000.log.gz"), 0600u);

    // A second rotation keeps only the newest backup.
    clock_.Advance(std::chrono::milliseconds(1500));
    // These 17 bytes fit the limit of 20 alone, but not after the 5 already there, since 5 + 17 =
    // 22. The clock has moved 1.5 s, which gives the stamp 03-00-01.500.
    ASSERT_TRUE(f.Write("0123456789abcdef\n").ok());
    f.WaitForMaintenance();
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"brindlemo-2024-01-02T03-00-01.500.log.gz", "brindlemo.log"}));
    EXPECT_EQ(Gunzip(dir_ / "brindlemo-2024-01-02T03-00-01.500.log.gz"), "next\n");
    EXPECT_EQ(ReadFile(file_), "0123456789abcdef\n");
  }
}

TEST_F(RotatingFileTest, RefusesWritesLargerThanTheMaximum) {
  RotatingFile f(Options(10));
  auto r = f.Write("01234567890");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "write length 11 exceeds maximum file size 10");
  // The refusal comes before anything is created on disk.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesOneThatIsFull) {
  fs::create_directories(dir_);
  std::ofstream(file_) << "old\n";
  {
    RotatingFile f(Options(100));
    ASSERT_TRUE(f.Write("new\n").ok());
    EXPECT_EQ(ReadFile(file_), "old\nnew\n");
  }
  {
    // 8 bytes on disk + 2 reaches the maximum of 10: start a new file.
    RotatingFile f(Options(10));
    // Opening an existing file is stricter than filling one already open: here reaching the
    // maximum rotates, while 11 + 9 = 20 still fitted a limit of 20 above.
    ASSERT_TRUE(f.Write("x\n").ok());
    f.WaitForMaintenance();
    EXPECT_EQ(ReadFile(file_), "x\n");
    EXPECT_EQ(Gunzip(dir_ / "brindlemo-2024-01-02T03-00-00.000.log.gz"), "old\nnew\n");
  }
}

TEST_F(RotatingFileTest, LeavesOtherFilesInTheFolderAlone) {
  fs::create_directories(dir_);
  // Each name misses the backup pattern differently: no valid stamp, a different extension, or a
  // stamp behind another prefix.
  const std::vector<std::string> others = {"brindlemo-notastamp.log", "brindlemo.db",
                                           "other-2020-01-01T00-00-00.000.log"};
  for (const auto& n : others) std::ofstream(dir_ / n) << "keep";
  // An older backup of ours is counted and dropped (one backup is kept).
  std::ofstream(dir_ / "brindlemo-2020-01-01T00-00-00.000.log") << "ancient";
  RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("a\n").ok());
  // Two bytes are far below the limit of 100, so the rotation has to be requested.
  ASSERT_TRUE(f.Rotate().ok());
  f.WaitForMaintenance();
  std::vector<std::string> want = others;
  want.push_back("brindlemo-2024-01-02T03-00-00.000.log.gz");
  want.push_back("brindlemo.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir_), want);
  for (const auto& n : others) EXPECT_EQ(ReadFile(dir_ / n), "keep");
}

}  // namespace
}  // namespace brindlemo::utils
