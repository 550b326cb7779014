/*
 * Checks writePrivateFile, shred and keys::wipe by their effects on real files and buffers. Each
 * file test works in its own TempFolder, so a name such as "bead" starts out absent. The write
 * tests look at the bytes, the mode and whether the sibling "bead.new" is gone. The shred tests
 * look through a second path to the data, as the shredded name itself no longer exists.
 */
#include "storage/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <stdexcept>

#include "tests/storage/temp_folder.h"

namespace qy {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

TEST(PrivateFile, WritesExactBytesOwnerOnlyWhateverTheUmask) {
  TempFolder folder;
  const auto target = folder.path() / "bead";
  // The umask belongs to the whole process, so it is put back straight after the write. At 0 it
  // masks no bits, so 0600 cannot be owed to it.
  const mode_t old = ::umask(0);
  // The explicit length keeps the zero byte: a, tab, b, newline, c, zero, d make 7. Without it the
  // string would end at c, with 5.
  const std::string contents("a\tb\nc\0d", 7);
  writePrivateFile(target, contents);
  ::umask(old);
  EXPECT_EQ(readFile(target), contents);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "bead.new"));

  writePrivateFile(target, "");
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(modeOf(target), 0600u);
}

TEST(PrivateFile, LeftoverTemporaryIsTruncatedMadePrivateAndMoved) {
  TempFolder folder;
  const auto target = folder.path() / "bead";
  // Longer than "new", so reusing the file without truncating it would leave a tail. A mode passed
  // to open applies only on creation, so the 0644 set below would survive as well.
  writeFile(folder.path() / "bead.new", "a much longer leftover from a failed run");
  ::chmod((folder.path() / "bead.new").c_str(), 0644);
  writePrivateFile(target, "new");
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "bead.new"));
}

TEST(PrivateFile, MissingFolderRaisesWithTheFileNameOnly) {
  TempFolder folder;
  try {
    writePrivateFile(folder.path() / "absent" / "bead", "x");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "could not write bead");
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "absent"));
}

TEST(PrivateFile, FailedWriteLeavesTheTargetUntouched) {
  TempFolder folder;
  const auto target = folder.path() / "bead";
  writeFile(target, "old contents");
  // A file size limit makes the write fail part way, as a full disk would.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    // Of the 24 bytes only 4 fit.
    struct rlimit limit {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      writePrivateFile(target, "far more than four bytes");
    } catch (const std::runtime_error& e) {
      // _exit skips destructors, so the child does not remove the folder the parent still
      // inspects. Status 2 means a wrong message, 3 that nothing was thrown.
      _exit(std::string(e.what()) == "could not write bead" ? 0 : 2);
    }
    _exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(target), "old contents");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "bead.new"))
      << "a half-written temporary file may hold keys";
}

TEST(PrivateFile, ALinkAtTheTemporaryNameNeverCarriesTheWrite) {
  TempFolder folder;
  const auto target = folder.path() / "bead";
  const auto victim = folder.path() / "victim";
  writeFile(victim, "someone else's file");
  ::chmod(victim.c_str(), 0644);
  // A link to a file, and a dangling link whose target the write must not create.
  for (const auto& pointsAt : {victim, folder.path() / "made-by-link"}) {
    // Throws if the name is still taken, so the second pass also needs the first to have cleared
    // it.
    std::filesystem::create_symlink(pointsAt, folder.path() / "bead.new");
    writePrivateFile(target, "wg-private\tc2VjcmV0\n");
    EXPECT_EQ(readFile(target), "wg-private\tc2VjcmV0\n");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    // symlink_status does not follow links; a plain exists would report a leftover dangling link
    // as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder.path() / "bead.new")));
  }
  EXPECT_EQ(readFile(victim), "someone else's file");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "made-by-link"));
}

TEST(Shred, ZeroesThenRemoves) {
  TempFolder folder;
  const auto target = folder.path() / "quillory.conf";
  writeFile(target, "PrivateKey = secret");
  // A second name on the same inode shows what shredding left in the data.
  const auto witness = folder.path() / "witness";
  std::filesystem::create_hard_link(target, witness);
  shred(target);
  EXPECT_FALSE(std::filesystem::exists(target));
  // "PrivateKey = secret" has 19 characters, so the data must be overwritten in place with its
  // length kept.
  EXPECT_EQ(readFile(witness), std::string(19, '\0'));
}

TEST(Shred, ALinkIsRemovedAndItsTargetLeftAlone) {
  TempFolder folder;
  const auto victim = folder.path() / "victim";
  writeFile(victim, "not ours to zero");
  const auto link = folder.path() / "quillory.conf";
  std::filesystem::create_symlink(victim, link);
  shred(link);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_EQ(readFile(victim), "not ours to zero");
}

TEST(Shred, MissingAndEmptyFilesAreQuiet) {
  TempFolder folder;
  EXPECT_NO_THROW(shred(folder.path() / "absent"));
  const auto empty = folder.path() / "empty";
  writeFile(empty, "");
  shred(empty);
  EXPECT_FALSE(std::filesystem::exists(empty));
}

TEST(Wipe, ZeroesAndLeavesEmptyBuffersAlone) {
  unsigned char buffer[5] = {1, 2, 3, 4, 5};
  keys::wipe(buffer, 0);
  EXPECT_EQ(buffer[0], 1);
  keys::wipe(buffer, sizeof buffer);
  for (unsigned char b : buffer) EXPECT_EQ(b, 0);
  keys::wipe(nullptr, 0);
}

}  // namespace
}  // namespace qy
