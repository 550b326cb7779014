// The store killed with SIGKILL at random points of its writes: every load afterwards
// is the store before the write that was cut or after it, whole, and nothing written
// before is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/bead.h"

namespace qy {
namespace {

using Entries = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 8;

std::string keyOf(int write) { return "k" + std::to_string(write % kKeys); }

// Every write's value differs from every other's and is long enough to take more than one
// page, so a torn or mixed file cannot pass for a whole one.
std::string valueOf(int round, int write) {
  const std::string mark = std::to_string(round) + ":" + std::to_string(write) + ";";
  std::string value;
  const std::size_t size = 1 + static_cast<std::size_t>(round * 7919 + write * 104729) % 6000;
  while (value.size() < size) value += mark;
  value.resize(size);
  value[size / 2] = '\0';  // a zero byte and a line break inside survive as well
  value[size - 1] = '\n';
  return value;
}

Entries loaded(const std::filesystem::path& file) {
  Bead bead(file);
  Entries entries;
  for (int k = 0; k < kKeys; ++k) {
    if (auto value = bead.get(keyOf(k))) entries[keyOf(k)] = *value;
  }
  return entries;
}

// The child: loads the store, says it is ready, then writes until it is killed, telling
// the parent after each write that returned.
[[noreturn]] void writeUntilKilled(const std::filesystem::path& file, int round, int channel) {
  Bead bead(file);
  const char ready = 'r';
  if (::write(channel, &ready, 1) != 1) _exit(2);
  for (int write = 0;; ++write) {
    bead.put(keyOf(write), valueOf(round, write));
    if (::write(channel, &write, sizeof write) != sizeof write) _exit(2);
  }
}

// A fresh folder under base, removed afterwards.
class Folder {
public:
  explicit Folder(const std::filesystem::path& base) {
    std::string pattern = (base / "qy-stress-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

void killRounds(const std::filesystem::path& base, const int rounds) {
  Folder folder(base);
  ASSERT_FALSE(folder.path().empty());
  const auto file = folder.path() / "bead";

  // One write's time on this disk sets the range of the kill's moment.
  auto begin = Clock::now();
  {
    Bead bead(file);
    for (int i = 0; i < 10; ++i) bead.put(keyOf(i), valueOf(0, i));
    bead.wipe();
  }
  const auto writeTime = std::max<std::int64_t>(
      50, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count() / 10);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> delay(0, 3 * writeTime);

  Entries known;  // what the file held after the last round
  int older = 0, newer = 0, torn = 0, writesDone = 0;
  begin = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(channel[0]);
      writeUntilKilled(file, round, channel[1]);
    }
    ::close(channel[1]);
    char ready = 0;
    ASSERT_EQ(::read(channel[0], &ready, 1), 1);
    const std::int64_t wait = delay(random);
    const auto until = Clock::now() + std::chrono::microseconds(wait);
    while (Clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own in round " << round;
    int acknowledged = -1;
    for (int write; ::read(channel[0], &write, sizeof write) == sizeof write;) acknowledged = write;
    ::close(channel[0]);

    // Before the cut write: everything acknowledged; after it: one write more.
    Entries before = known;
    for (int write = 0; write <= acknowledged; ++write) before[keyOf(write)] = valueOf(round, write);
    Entries after = before;
    after[keyOf(acknowledged + 1)] = valueOf(round, acknowledged + 1);

    std::optional<Entries> now;
    try {
      now = loaded(file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "round " << round << ": " << e.what();
    }
    if (now == before) {
      ++older;
      known = before;
    } else if (now == after) {
      ++newer;
      known = after;
    } else {
      ++torn;
      ADD_FAILURE() << "round " << round << " loads neither the old nor the new store";
      if (now) known = *now;
    }
    writesDone += acknowledged + 1;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  std::printf(
      "store under SIGKILL: %d rounds, %d writes finished before the kills; loads: %d old, "
      "%d new, %d torn or lost; one write %lld us, kills at 0..%lld us, in %s, seed %u; %lld "
      "ms\n",
      rounds, writesDone, older, newer, torn, static_cast<long long>(writeTime),
      static_cast<long long>(3 * writeTime), folder.path().c_str(), seed, static_cast<long long>(took.count()));
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(older + newer, rounds);
}

// A kill, unlike a power cut, leaves the page cache as it was, so a memory file system
// shows the same outcomes without waiting for the disk at every write.
TEST(StoreUnderKill, AlwaysLoadsAsTheOldOrTheNewWhole) {
  killRounds(std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                       : std::filesystem::temp_directory_path(),
             1000);
}

// The same on the disk, where every write waits for its fsync and the folder's: fewer
// rounds, as each takes far longer.
TEST(StoreUnderKill, OnTheDiskToo) { killRounds(std::filesystem::temp_directory_path(), 100); }

}  // namespace
}  // namespace qy
