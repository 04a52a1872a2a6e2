/*
 * Runs the file helpers against real files, permissions and processes in a temporary folder made
 * for each test. Programs to be launched are replaced by a small shell script that records its
 * arguments in a file; the test then waits for that file, because a detached program cannot be
 * waited for as a child. Cases that rely on denied access are left out for root, whom folder
 * permissions do not stop.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "utils/utils_log_capture.h"

namespace brindlemo::utils {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and `tmpl`
    // holds the real name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "brindlemo-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code these calls report failure without throwing, and a failed cleanup does
    // not fail the test.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& rel, const std::string& content = "x") {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(p) << content;
    return p.string();
  }

  // Sets a path's modification time to `secs` after the epoch (links themselves, not targets).
  static void SetMTime(const std::string& path, int64_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // requires a void function.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  static SystemTime At(int64_t secs) { return SystemTime(std::chrono::seconds(secs)); }

  // Waits (bounded) for a file another process writes.
  static std::string AwaitFile(const std::string& path) {
    // If the file has not appeared after five seconds, the stream fails to open and the result is
    // an empty string, so the caller's comparison fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A stand-in program that writes its argument count and arguments to `out`.
  std::string FakeOpener(const std::string& name, const std::string& out) {
    // The script writes to a `.tmp` file and renames it, because AwaitFile checks for existence
    // alone and could otherwise read half the output. `/bin/mv` is spelled out since some tests
    // set PATH to a folder without it. `out` stands in single quotes, so it must not contain one.
    std::string script = Write(name,
                               "#!/bin/sh\n"
                               "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" + out + ".tmp'\n"
                               "/bin/mv '" + out + ".tmp' '" + out + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::string dir_;
};

TEST_F(FilesTest, FileExistsIsFalseOnlyForNotExist) {
  std::string file = Write("a.txt");
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
  // The status query fails with "not a directory": that still counts as existing.
  EXPECT_TRUE(FileExists(file + "/child"));
  if (::geteuid() != 0) {
    std::string locked = Write("locked/inner.txt");
    fs::permissions(dir_ + "/locked", fs::perms::none);
    EXPECT_TRUE(FileExists(locked));  // permission denied
  }
}

TEST_F(FilesTest, LastModificationTimeIsTheNewestFileAtAnyDepth) {
  std::string a = Write("share/a.txt");
  std::string deep = Write("share/sub/deeper/f.bin");
  std::string g = Write("share/sub/g.bin");
  std::string newer_outside = Write("elsewhere/new.txt");
  fs::create_symlink(dir_ + "/elsewhere", dir_ + "/share/link");
  // Times are set once everything exists, since creating an entry would update its folder's time
  // again.
  SetMTime(a, 1000);
  SetMTime(deep, 3000);
  SetMTime(g, 2000);
  SetMTime(newer_outside, 9000);
  SetMTime(dir_ + "/share/link", 2500);  // the link's own time counts; its target is not followed
  // Folders changed later than any file: their own times are not counted.
  SetMTime(dir_ + "/share/sub/deeper", 5000);
  SetMTime(dir_ + "/share/sub", 5000);
  SetMTime(dir_ + "/share", 6000);

  auto t = GetLastModificationTime(dir_ + "/share");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // 3000 is the largest of 1000, 3000, 2000 and the link's 2500. The folders' 5000 and 6000 and
  // the 9000 behind the link would each win if they were counted.
  EXPECT_EQ(*t, At(3000));

  auto file_time = GetLastModificationTime(g);
  ASSERT_TRUE(file_time.ok());
  EXPECT_EQ(*file_time, At(2000));

  fs::create_directories(dir_ + "/empty");
  SetMTime(dir_ + "/empty", 7000);
  // A folder without files gives the epoch, not its own 7000. The At(1) fallback keeps an error
  // from looking like that result.
  EXPECT_EQ(GetLastModificationTime(dir_ + "/empty").value_or(At(1)), SystemTime{});

  auto missing = GetLastModificationTime(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(FilesTest, LastModificationTimeReportsAnUnreadableSubfolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Write("share/sub/f.txt");
  fs::permissions(dir_ + "/share/sub", fs::perms::none);
  test_support::CapturedLog log;
  auto t = GetLastModificationTime(dir_ + "/share");
  // Access is restored before the first ASSERT, which could leave the test early with the folder
  // still locked.
  fs::permissions(dir_ + "/share/sub", fs::perms::owner_all);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsPermission(t.error()));
  auto errors = log.At(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("error getting last modification time: ")) << errors[0];
}

TEST_F(FilesTest, SpawnDetachedPassesThePathAsOneArgumentAndLeavesNoChild) {
  std::string out = dir_ + "/args.txt";
  std::string opener = FakeOpener("bin/opener", out);
  // Shell syntax in a file name must reach the program untouched.
  const std::string tricky = dir_ + "/my file; touch '" + dir_ + "/pwned' $(id) `id`";
  ASSERT_TRUE(SpawnDetached(opener, {tricky}).ok());
  EXPECT_EQ(AwaitFile(out), "1\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  // The intermediate child was reaped and the program is not our child.
  int status;
  // With WNOHANG a child still running would give 0 and a finished one its pid; -1 with ECHILD
  // means there are no children at all.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(FilesTest, SpawnDetachedReportsExecFailure) {
  auto missing = SpawnDetached(dir_ + "/no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  std::string not_exec = Write("plain.txt");
  // Write sets no execute bit, and without one even root is refused, so this case needs no check
  // for root.
  auto denied = SpawnDetached(not_exec, {});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(IsPermission(denied.error())) << denied.error().Text();
}

// Runs `f` with PATH set to `path`, then restores it.
template <class F>
void WithPath(const std::string& path, F&& f) {
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", path.c_str(), 1);
  // An ASSERT failing inside a lambda leaves just the lambda, so PATH is still put back.
  f();
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(FilesTest, OpenFileInDefaultAppUsesXdgOpen) {
  std::string out = dir_ + "/opened.txt";
  FakeOpener("bin/xdg-open", out);
  WithPath(dir_ + "/bin", [&] {
    ASSERT_TRUE(OpenFileInDefaultApp("/home/me/My Files/report.pdf").ok());
  });
  EXPECT_EQ(AwaitFile(out), "1\n/home/me/My Files/report.pdf\n");

  // A relative path that looks like an option stays a path.
  fs::remove(out);
  // `out` was removed first; otherwise AwaitFile would return the previous run's text at once. The
  // expected `./` keeps the opener from reading the name as an option.
  WithPath(dir_ + "/bin", [&] { ASSERT_TRUE(OpenFileInDefaultApp("--help").ok()); });
  EXPECT_EQ(AwaitFile(out), "1\n./--help\n");
}

TEST_F(FilesTest, OpenFileInDefaultAppWithoutOpenerIsAnError) {
  fs::create_directories(dir_ + "/emptybin");
  test_support::CapturedLog log;
  // Declared outside the lambda so that it can be checked after PATH is back.
  Status s;
  WithPath(dir_ + "/emptybin", [&] { s = OpenFileInDefaultApp("/tmp/x"); });
  ASSERT_FALSE(s.ok());
  // The same text must reach both the caller and the log, where it appears once as a warning.
  const std::string want = "error opening file: exec: \"xdg-open\": executable file not found in $PATH";
  EXPECT_EQ(s.error().Text(), want);
  auto warnings = log.At(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], want);
}

}  // namespace
}  // namespace brindlemo::utils
