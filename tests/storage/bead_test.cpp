/*
 * Exercises a small key and value store kept in one file: its exact bytes, what it makes of
 * damaged or foreign contents, and what it leaves on disk after a failed save or a wipe. Most
 * tests share a fixture that names a file in a temporary folder; they write it by hand or through
 * put, then read it raw or load it with a second store. The data folder tests use the default
 * constructor instead and steer it through ScopedHome. Some tests change the umask or current
 * folder, which belong to the whole process, so they do not suit threads running side by side.
 */
#include "storage/bead.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/storage/temp_folder.h"

namespace qy {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::ScopedHome;
using testing::TempFolder;
using testing::writeFile;

class BeadTest : public ::testing::Test {
protected:
  TempFolder folder;
  // Initialised from folder, so it must stay declared after it: members are built in the order of
  // their declaration.
  std::filesystem::path file = folder.path() / "bead";
};

// A line is the key, a tab, the value in Base64 and an LF, so "1" under strict becomes
// "strict\tMQ==\n". Each put rewrites the file in key order: exit, added later, lands before
// strict, and the empty key comes first.
TEST_F(BeadTest, FileFormatByteForByte) {
  Bead bead(file);
  EXPECT_FALSE(std::filesystem::exists(file)) << "creating a store writes nothing";
  bead.put("strict", "1");
  EXPECT_EQ(readFile(file), "strict\tMQ==\n");
  bead.put("exit", "de");
  bead.put("", "");  // an empty key and an empty value are still one line each
  EXPECT_EQ(readFile(file), "\t\nexit\tZGU=\nstrict\tMQ==\n");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(BeadTest, ValuesWithAnyBytesSurviveASaveAndALoad) {
  // The count 9 is the eight characters written plus the literal's closing NUL, so this value also
  // ends in a zero byte. Without a count the string would stop at the inner NUL.
  const std::string awkward[] = {std::string("a\tb\nc\0d\r", 9), "", std::string(1, '\0'),
                                 std::string(3000, '\xff')};
  {
    // The inner scope ends this store before the next one loads, so the values can only come from
    // the file.
    Bead bead(file);
    for (std::size_t i = 0; i < std::size(awkward); ++i) bead.put("k" + std::to_string(i), awkward[i]);
  }
  Bead again(file);
  for (std::size_t i = 0; i < std::size(awkward); ++i) {
    ASSERT_TRUE(again.get("k" + std::to_string(i)).has_value());
    EXPECT_EQ(*again.get("k" + std::to_string(i)), awkward[i]);
  }
}

TEST_F(BeadTest, DamagedLinesAreSkippedAndTheNextSaveWritesACleanFile) {
  writeFile(file,
            "good\tMQ==\n"
            "no tab here\n"
            "\n"
            "bad\tnot base64!\n"
            "tabs\tMQ==\tMQ==\n"
            "dup\tMQ==\n"
            "dup\tMg==\n"
            "last\tMw==");  // no final LF
  // A line splits at its first tab, which leaves "MQ==\tMQ==" as the value of tabs, and that is
  // not Base64. Of two lines with one key the later wins, and a last line without an LF still
  // counts.
  Bead bead(file);
  EXPECT_EQ(bead.get("good"), "1");
  EXPECT_EQ(bead.get("dup"), "2");
  EXPECT_EQ(bead.get("last"), "3");
  EXPECT_FALSE(bead.get("bad"));
  EXPECT_FALSE(bead.get("tabs"));
  // A put saves what was loaded, not the old text, so the damaged lines vanish and the order
  // becomes sorted.
  bead.put("new", "");
  EXPECT_EQ(readFile(file), "dup\tMg==\ngood\tMQ==\nlast\tMw==\nnew\t\n");
}

// Lines end at LF alone, so the CR stays on the value: "MQ==\r" is not Base64 and the line is
// skipped. The next save then writes only what was put since.
TEST_F(BeadTest, CrlfFileLoadsEmptyAndIsRewrittenWithLf) {
  writeFile(file, "strict\tMQ==\r\nexit\tZGU=\r\n");
  Bead bead(file);
  EXPECT_FALSE(bead.get("strict"));
  EXPECT_FALSE(bead.get("exit"));
  bead.put("strict", "1");
  EXPECT_EQ(readFile(file), "strict\tMQ==\n");
}

TEST_F(BeadTest, ForeignAndTruncatedFilesNeverRaise) {
  const std::string contents[] = {std::string("\0\0\0", 3), "\t", "\t=\n", "k\tMQ", "k\tMQ=",
                                  std::string(100000, '\t'), "\xef\xbb\xbfstrict\tMQ==\n"};
  for (const auto& text : contents) {
    writeFile(file, text);
    // The braces matter: as a statement, Bead(file); would declare a variable named file and never
    // load the path.
    EXPECT_NO_THROW(Bead{file});
  }
}

// The message of loading file, or "" when it loads. As root, mode bits do not stop a read,
// so the load runs in a child that has become nobody.
std::string loadFailure(const std::filesystem::path& file, bool asNobody) {
  if (!asNobody) {
    try {
      Bead bead(file);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  // The child has its own copy of memory, so its message has to come back through a pipe.
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Set before the attempt, so a child that fails to change user cannot pass for a successful
    // load, which is the empty message.
    std::string said = "could not become nobody";
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        Bead bead(file);
        said = "";
      } catch (const std::runtime_error& e) {
        said = e.what();
      }
    }
    const ssize_t ignored = ::write(channel[1], said.data(), said.size());
    (void)ignored;
    // Leaves without running exit handlers or destructors and without returning into the test,
    // which would otherwise go on in two processes.
    _exit(0);
  }
  ::close(channel[1]);
  std::string said;
  char buffer[256];
  // Reads until end of file, which comes only when no write end is open; that is why the parent
  // closes its own copy first.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

TEST_F(BeadTest, AStoreThatIsThereButUnreadableRaisesAndIsLeftAsItWas) {
  const std::string kept = "wg-private\tc2VjcmV0\n";
  // Mode 0000 for a user (as root the child is nobody, and the file is root's besides).
  writeFile(file, kept);
  ::chmod(file.c_str(), 0000);
  ::chmod(folder.path().c_str(), 0711);
  // The folder's mode 0711 lets nobody pass through it, so the refusal comes from the file's own
  // mode.
  EXPECT_EQ(loadFailure(file, ::geteuid() == 0), "could not read bead");
  EXPECT_EQ(modeOf(file), 0000u);
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(readFile(file), kept);
  std::filesystem::remove(file);

  // Not a regular file: a folder, and a FIFO, which must not hold the load either.
  std::filesystem::create_directory(file);
  EXPECT_EQ(loadFailure(file, false), "could not read bead");
  EXPECT_TRUE(std::filesystem::is_directory(file));
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  EXPECT_EQ(loadFailure(file, false), "could not read bead");
  EXPECT_TRUE(std::filesystem::is_fifo(file));
  std::filesystem::remove(file);

  // Only a missing file, or a link to nothing, is an empty store.
  EXPECT_EQ(loadFailure(file, false), "");
  std::filesystem::create_symlink(folder.path() / "nothing", file);
  EXPECT_EQ(loadFailure(file, false), "");
}

TEST_F(BeadTest, RemoveOfAnAbsentKeyDoesNotTouchTheFile) {
  Bead bead(file);
  bead.put("exit", "de");
  const auto before = std::filesystem::last_write_time(file);
  // Lets the clock move on, so that a rewrite would show as a later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bead.remove("absent");
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  bead.remove("exit");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u) << "an empty store is a zero-byte file";
}

TEST_F(BeadTest, WipeShredsAndTheStoreStaysUsable) {
  Bead bead(file);
  bead.put("wg-private", "secret");
  bead.wipe();
  EXPECT_FALSE(bead.get("wg-private"));
  EXPECT_FALSE(std::filesystem::exists(file));
  ::umask(0);
  // With the umask at 0 no bits are masked off, so mode 0600 has to come from the store itself.
  bead.put("exit", "de");
  ::umask(022);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(Bead(file).get("exit"), "de");
}

TEST_F(BeadTest, WipeOfALinkedStoreLeavesTheLinksTargetUntouched) {
  // A "bead" that is a link: its target loads, and walking away removes only the link.
  const auto victim = folder.path() / "victim";
  const std::string theirs = "exit\tZGU=\n";
  writeFile(victim, theirs);
  std::filesystem::create_symlink(victim, file);
  Bead bead(file);
  EXPECT_EQ(bead.get("exit"), "de");
  bead.wipe();
  // symlink_status looks at the link itself, where a plain exists would follow it to the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
  EXPECT_EQ(readFile(victim), theirs);
}

TEST_F(BeadTest, WipeShredsATemporaryCopyACrashLeftBehind) {
  Bead bead(file);
  bead.put("wg-private", "secret");
  const auto leftover = folder.path() / "bead.new";
  writeFile(leftover, readFile(file));
  const auto witness = folder.path() / "witness";
  // A second name for the same data. Once the leftover's own name is gone, the witness still shows
  // what became of the bytes: zeros at the full old length, so they were overwritten in place
  // before the name was removed.
  std::filesystem::create_hard_link(leftover, witness);
  const auto size = std::filesystem::file_size(leftover);
  bead.wipe();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(readFile(witness), std::string(size, '\0'));
}

TEST_F(BeadTest, FailedSaveRaisesKeepsTheChangeInMemoryAndLosesNothingOnDisk) {
  Bead bead(file);
  bead.put("exit", "de");
  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directory(folder.path() / "bead.new");
  // The entry inside keeps the folder from being removed by a plain remove, so the save cannot
  // clear its way.
  std::filesystem::create_directory(folder.path() / "bead.new" / "x");
  try {
    bead.put("strict", "1");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not write bead");
  }
  EXPECT_EQ(bead.get("strict"), "1");
  // The old file is still whole, because a save goes to bead.new before the real file is replaced.
  EXPECT_EQ(readFile(file), "exit\tZGU=\n");
}

TEST(BeadDataDir, CreatedPrivateUnderHome) {
  TempFolder home;
  ScopedHome scoped(home.path());
  const auto dir = home.path() / ".local/share/quillory";
  // The folder exists beforehand with mode 0755, so the store has to tighten it, not just create
  // it properly.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  Bead bead;
  EXPECT_EQ(Bead::dataDir(), dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(bead.file(), dir / "bead");
}

TEST(BeadDataDir, FollowsAnAbsoluteXdgDataHomeOnly) {
  TempFolder home;
  const std::string xdg = (home.path() / "xdg data").string();
  // An empty or relative XDG_DATA_HOME counts as unset and falls back to the folder under HOME;
  // nullopt stands for a variable that is not set.
  const struct {
    std::optional<std::string> xdgDataHome;
    std::filesystem::path expected;
  } cases[] = {
      {xdg, std::filesystem::path(xdg) / "quillory"},
      {"relative/data", home.path() / ".local/share/quillory"},
      {"", home.path() / ".local/share/quillory"},
      {std::nullopt, home.path() / ".local/share/quillory"},
  };
  for (const auto& c : cases) {
    ScopedHome scoped(home.path(), c.xdgDataHome);
    EXPECT_EQ(Bead::dataDir(), c.expected) << c.xdgDataHome.value_or("(unset)");
    EXPECT_EQ(modeOf(c.expected), 0700u);
  }
}

TEST(BeadDataDir, NoHomeRaises) {
  TempFolder cwd;
  const auto before = std::filesystem::current_path();
  // Moves into an empty folder, where anything created from a relative path would be noticed.
  std::filesystem::current_path(cwd.path());
  for (const std::optional<std::filesystem::path>& home :
       {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("")}) {
    ScopedHome scoped(home);
    try {
      Bead bead;
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "this computer has no home folder for the app");
    }
  }
  // An empty HOME must not make the folder under the current one.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  // Steps back out before cwd is destroyed, since the current folder is shared with the tests that
  // follow.
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace qy
