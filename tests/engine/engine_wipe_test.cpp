// Secrets must be zero when their buffers are freed: the configuration text (it holds the
// private key), whether the tunnel started or not; the account key on its way from the
// page through the frame and sign-in, and through the grant call; the store's values on
// load. The allocation functions are replaced to look.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/connection_bindings.h"
#include "app/frame.h"
#include "app/replies.h"
#include "service/failures.h"
#include "service/http.h"
#include "storage/base64.h"
#include "tests/app/fake_window.h"
#include "tests/engine/engine_fixture.h"

namespace {

// Every freed block is searched for this text while it is set.
std::atomic<const std::string*> secret{nullptr};
std::atomic<int> freedWithSecret{0};

void search(void* block) noexcept {
  const std::string* s = secret.load();
  if (block == nullptr || s == nullptr) return;
  if (::memmem(block, ::malloc_usable_size(block), s->data(), s->size()) != nullptr)
    ++freedWithSecret;
}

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

// While alive, every freed block is searched for the text; count() gives the blocks found.
class Watch {
public:
  explicit Watch(const std::string& text) : text_(text) {
    freedWithSecret = 0;
    secret = &text_;
  }
  ~Watch() { secret = nullptr; }
  int count() const { return freedWithSecret.load(); }

private:
  const std::string text_;
};

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    // What an earlier owner left in reused memory must not count against the next one.
    std::memset(block, 0xA5, ::malloc_usable_size(block));
    return block;
  }
  throw std::bad_alloc();
}
// Not inlined: GCC 14 would see a free() of what operator new gave and warn of a mismatch
// it cannot tell from here is none (both replacements use malloc and free).
[[gnu::noinline]] void operator delete(void* block) noexcept {
  look(block);
  search(block);
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
  look(block);
  search(block);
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

// The account key: 64 digits that appear nowhere else.
const std::string kAccount = "5e1f" + std::string(56, '7') + "c0de";

class SecretWipeTest : public testing::EngineFixture {
protected:
  Bead companion{folder.path() / "companion"};
  ui::Connection connection{engine, tunnel, companion, [](const std::string&) {},
                            "https://quillory.example/"};
};

// From the page's request through the frame's worker and the sign-in body into the store.
TEST_F(SecretWipeTest, AccountKeyFromThePageLeavesNoCopy) {
  ui::test::FakeWindow window;
  std::mutex lock;
  ui::Frame frame(window, lock);
  for (const auto& binding : ui::connectionBindings(connection)) {
    if (binding.name == "qy_sign_in") frame.bindThreaded(binding.name, binding.body);
  }
  const std::string request = "[\"" + kAccount + "\"]";
  {
    Watch watch(kAccount);
    const std::string id = window.call("qy_sign_in", request);
    EXPECT_EQ(window.reply(id), "true");
    for (int i = 0; i < 500 && frame.running() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(frame.running(), 0u);
    // The worker frees its work item just after it says it is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(watch.count(), 0);
  }
  EXPECT_EQ(store.get("file-key"), kAccount);
  frame.close();
}

// The grant call carries the key as its credential; its copies are wiped, also when the
// answer is a refusal.
http::Response refuseGrant(const std::string&, const std::string&, const std::string&,
                           const std::string&) {
  return {500, R"({"error":"down for a moment"})"};
}

TEST_F(SecretWipeTest, AccountKeyInTheGrantCallLeavesNoCopy) {
  store.put("file-key", kAccount);
  store.put("wg-private", testing::kSomeKey);
  store.put("key-made", day);
  Engine remote = makeEngine("https://service.example");
  http::useExchange(&refuseGrant);
  {
    Watch watch(kAccount);
    EXPECT_THROW(remote.connect(), servers::Refused);
    EXPECT_EQ(watch.count(), 0);
  }
  http::useExchange(nullptr);
}

// Loading the store decodes every value from its Base64 text: neither is left behind.
TEST_F(SecretWipeTest, StoreLoadLeavesNoCopy) {
  store.put("file-key", kAccount);
  const std::string encoded = keys::base64(
      reinterpret_cast<const std::uint8_t*>(kAccount.data()), kAccount.size());
  for (const std::string* text : {&kAccount, &encoded}) {
    std::optional<Bead> again;
    {
      Watch watch(*text);
      again.emplace(file);
      EXPECT_EQ(watch.count(), 0) << *text;
    }
    EXPECT_EQ(again->get("file-key"), kAccount);
  }
}

}  // namespace
}  // namespace qy
