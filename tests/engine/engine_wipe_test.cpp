// The configuration text holds the private key: its buffer must be zero when it is freed,
// whether the tunnel started or not. The allocation functions are replaced to look.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "service/failures.h"
#include "tests/engine/engine_fixture.h"

namespace {

const void* watched = nullptr;
std::size_t watchedSize = 0;
int freedClean = 0;
int freedDirty = 0;

void look(void* block) noexcept {
  if (block == nullptr || block != watched) return;
  const auto* bytes = static_cast<const unsigned char*>(block);
  bool clean = true;
  for (std::size_t i = 0; i < watchedSize; ++i) clean = clean && bytes[i] == 0;
  ++(clean ? freedClean : freedDirty);
  watched = nullptr;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  look(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  look(block);
  std::free(block);
}

namespace qy {
namespace {

using WipeTest = testing::EngineFixture;

TEST_F(WipeTest, ConfigurationTextIsZeroWhenFreed) {
  storeReadyToConnect();
  tunnel.onStart = [](const std::string& text) {
    watched = text.data();
    watchedSize = text.size();
  };
  engine.connect();
  EXPECT_EQ(freedClean, 1);

  tunnel.onStart = [](const std::string& text) {
    watched = text.data();
    watchedSize = text.size();
    throw servers::Refused("User canceled");
  };
  EXPECT_THROW(engine.connect(), servers::Refused);
  EXPECT_EQ(freedClean, 2);
  EXPECT_EQ(freedDirty, 0);
}

}  // namespace
}  // namespace qy
