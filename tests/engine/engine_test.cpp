// The engine's decisions that need no service: the store, the tunnel and the day.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "engine/plan.h"
#include "service/failures.h"
#include "storage/keys.h"
#include "tests/engine/engine_fixture.h"

namespace qy {
namespace {

using testing::kFileKey;
using testing::kSomeKey;
using testing::snapshot;
using testing::somePlace;

using EngineTest = testing::EngineFixture;

// Runs f, expecting exactly this message from an exception of type E.
template <class E, class F>
void expectThrowsWith(F&& f, const std::string& message) {
  // Catching by reference to E also accepts types derived from E. An exception of an unrelated
  // type is not handled here: it leaves the helper and fails the test through the framework, so a
  // wrong type cannot pass on its message alone.
  try {
    f();
    ADD_FAILURE() << "expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// With plan false the engine asks wantsPlan, then calls start with an empty text, so it has no use
// for a key, a place or the service. The second connect repeats this with an exit and a place
// stored, to show that neither is read into the text nor cleaned up.
TEST_F(EngineTest, BuiltInTunnelConnectLeavesTheStoreUntouched) {
  tunnel.plan = false;
  engine.connect();  // an empty store: no key is made, no file is written
  EXPECT_EQ(snapshot(file), "<no file>");

  store.put("exit", "de");
  store.put("place", somePlace("2020-01-01").encode());  // lapsed, but not its business
  const std::string before = snapshot(file);
  engine.connect();
  EXPECT_EQ(snapshot(file), before);
  EXPECT_EQ(tunnel.started, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"wantsPlan", "start", "wantsPlan", "start"}));
}

// The key is copied into the configuration as stored; its form is tested further on, when there is
// no place to reuse. The unchanged snapshot shows that a reused place costs no write either.
TEST_F(EngineTest, CurrentPlaceIsReusedWithoutTestingTheKey) {
  // A damaged key with a current place goes to the tunnel as it is.
  storeReadyToConnect("not a key");
  const std::string before = snapshot(file);
  engine.connect();
  ASSERT_EQ(tunnel.started.size(), 1u);
  EXPECT_EQ(tunnel.started[0], plan::config("not a key", somePlace("2026-03-31"), false));
  EXPECT_EQ(snapshot(file), before);
}

// The last day is inclusive: a place whose date equals today still starts the tunnel. Were it
// taken as lapsed, connect would turn to the service, which is out of reach here, and throw before
// any start.
TEST_F(EngineTest, PlaceIsGoodThroughItsLastDay) {
  storeReadyToConnect();
  store.put("place", somePlace(day).encode());
  engine.connect();
  EXPECT_EQ(tunnel.count("start"), 1);
}

// The flag is read again at each connect, so a change takes effect at the next one and the stored
// place serves both times. With strict off, the resolver is a different one.
TEST_F(EngineTest, StrictBlockingPutsTheServiceResolverInTheText) {
  storeReadyToConnect(kSomeKey);
  engine.setStrict(true);
  engine.connect();
  engine.setStrict(false);
  engine.connect();
  ASSERT_EQ(tunnel.started.size(), 2u);
  // The newlines on both sides pin the whole line, so a longer address or a second resolver on the
  // same line would not match.
  EXPECT_NE(tunnel.started[0].find("\nDNS = 10.66.4.1\n"), std::string::npos);
  EXPECT_EQ(tunnel.started[0], plan::config(kSomeKey, somePlace("2026-03-31"), true));
  EXPECT_NE(tunnel.started[1].find("\nDNS = 192.0.2.53\n"), std::string::npos);
}

TEST_F(EngineTest, StrictIsOnOnlyForTheSingleCharacterOne) {
  // No stored entry counts as off, which is why switching off below removes the entry instead of
  // writing "0".
  EXPECT_FALSE(engine.strict());
  const std::pair<std::string, bool> cases[] = {
      {"1", true},   {"true", false}, {"11", false}, {" 1", false},
      {"1 ", false}, {"0", false},    {"", false},   {"1\n", false},
  };
  for (const auto& [value, on] : cases) {
    store.put("strict", value);
    EXPECT_EQ(engine.strict(), on) << '"' << value << '"';
  }
  engine.setStrict(true);
  EXPECT_EQ(store.get("strict"), "1");
  engine.setStrict(false);
  EXPECT_EQ(store.get("strict"), std::nullopt);
}

TEST_F(EngineTest, SignInTakesOnlyAFileKeyAndDropsThePlace) {
  storeReadyToConnect();
  const std::string before = snapshot(file);
  // The near misses are one character short, one too long, upper case, empty, a valid key with a
  // line break after it, and a text of 1,048,576 characters. The check covers the whole value,
  // without trimming or changing case.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(), kFileKey + "\n", std::string(1 << 20, 'a')}) {
    EXPECT_FALSE(engine.signIn(bad));
  }
  EXPECT_EQ(snapshot(file), before) << "a refused key changes nothing";
  EXPECT_FALSE(engine.signedIn());

  EXPECT_TRUE(engine.signIn(kFileKey));
  EXPECT_TRUE(engine.signedIn());
  EXPECT_EQ(store.get("file-key"), kFileKey);
  EXPECT_EQ(store.get("place"), std::nullopt);
  EXPECT_EQ(store.get("peers"), "https://127.0.0.1:9/peer") << "only a wipe removes peers";

  // signedIn judges the stored value again and does not just ask whether one is present: 64
  // capital letters have the right length and still fail.
  store.put("file-key", std::string(64, 'F'));
  EXPECT_FALSE(engine.signedIn()) << "a stored value that is not a file key";
}

TEST_F(EngineTest, ChooseExitIgnoresTheSameAnEmptyOrAnInvalidId) {
  storeReadyToConnect();
  store.put("exit", "de");
  const std::string before = snapshot(file);
  // The first id is valid but already chosen, so it must not cost the user the current place. The
  // others break the form: empty, capitals, 17 letters, an underscore, a trailing line break.
  for (const std::string& id : {std::string("de"), std::string(), std::string("DE"),
                                std::string(17, 'a'), std::string("d_e"), std::string("de\n")}) {
    engine.chooseExit(id);
  }
  EXPECT_EQ(snapshot(file), before);
  EXPECT_EQ(engine.chosenExit(), "de");

  // A digit and a hyphen are allowed in an id. A real change of exit drops the place, while the
  // peers entry stays.
  engine.chooseExit("se-1");
  EXPECT_EQ(engine.chosenExit(), "se-1");
  EXPECT_EQ(store.get("place"), std::nullopt) << "the place is given back at once";
  EXPECT_TRUE(store.get("peers"));
}

TEST_F(EngineTest, WalkAwayWipesEvenWhenTheTunnelRefusesToForget) {
  storeReadyToConnect();
  store.put("file-key", kFileKey);
  store.put("exit", "de");
  store.put("strict", "1");
  tunnel.onForget = [] { throw std::runtime_error("could not write quillory.conf"); };
  // This call has no guard around it, so an exception escaping walkAway would fail the test here.
  // The failure in forget must be swallowed and the wipe still carried out, down to removing the
  // file itself.
  engine.walkAway();
  EXPECT_EQ(tunnel.count("forget"), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  for (const char* key :
       {"wg-private", "key-made", "place", "peers", "file-key", "exit", "strict"}) {
    EXPECT_EQ(store.get(key), std::nullopt) << key;
  }

  // A handler for std::exception alone would let this int through. This second walk away also
  // starts from a store that is already empty.
  tunnel.onForget = [] { throw 42; };  // not even a standard failure
  EXPECT_NO_THROW(engine.walkAway());
}

TEST_F(EngineTest, APlaceWhoseLeaveCannotBeWrittenIsStillDropped) {
  // A grant that is not UTF-8 cannot be written as JSON, so its leave fails before sending;
  // the place must go all the same, or every later day would fail at the same step.
  Place odd = somePlace("2026-03-31");
  odd.grant = "\xff\xfe";
  store.put("place", odd.encode());
  store.put("peers", "https://127.0.0.1:9/peer");
  EXPECT_NO_THROW(engine.chooseExit("se"));
  EXPECT_EQ(store.get("place"), std::nullopt);

  // The exit change above has already dropped the place, so it is stored again to take walkAway
  // through the same failing leave.
  store.put("place", odd.encode());
  EXPECT_NO_THROW(engine.walkAway());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(EngineTest, DamagedKeyWithoutAPlaceFailsBeforeAnyRequest) {
  // A 32-byte key takes 44 characters in Base64, so 43 cuts off the padding, and "AAAA" decodes to
  // just three bytes. An empty value that is stored counts as damaged too, unlike a missing one,
  // which gets a new key.
  for (const std::string& damaged :
       {std::string("not a key"), std::string("AAAA"), kSomeKey.substr(0, 43), std::string()}) {
    store.put("wg-private", damaged);
    // The key must carry today's date: one of another day would be replaced by a new key and its
    // damage would not show.
    store.put("key-made", day);
    store.remove("place");
    const std::string before = snapshot(file);
    // The message tells the order: had the service been asked first, the failure would be that it
    // could not be reached.
    expectThrowsWith<servers::Refused>(
        [&] { engine.connect(); },
        "the key on this computer is damaged; walk away and connect again");
    EXPECT_EQ(snapshot(file), before);
  }
  EXPECT_EQ(tunnel.count("start"), 0);
}

TEST_F(EngineTest, FailedStartKeepsThePlaceAndPassesTheFailureOn) {
  storeReadyToConnect();
  const std::string before = snapshot(file);
  // Both the type and the text must arrive unchanged, for a refusal and for NotYet alike. The
  // place survives the first failure, so the second connect gets as far as start again without a
  // new grant.
  tunnel.onStart = [](const std::string&) { throw servers::Refused("User canceled"); };
  expectThrowsWith<servers::Refused>([&] { engine.connect(); }, "User canceled");
  tunnel.onStart = [](const std::string&) { throw servers::NotYet(); };
  expectThrowsWith<servers::NotYet>([&] { engine.connect(); }, "not yet");
  EXPECT_EQ(snapshot(file), before);
}

TEST_F(EngineTest, KeyOfAnotherDayIsRenewedAndItsPlaceGivenBackFirst) {
  // The service is out of reach, so the connect fails at the grant: what was done stays done.
  // Yesterday's key, an empty date, and no date at all.
  for (const char* made : std::initializer_list<const char*>{"2026-02-28", "", nullptr}) {
    // Each round has to begin afresh, since the one before left a new key dated today and no
    // place.
    storeReadyToConnect();
    if (made == nullptr) store.remove("key-made");
    if (made != nullptr) store.put("key-made", made);
    expectThrowsWith<servers::Refused>([&] { engine.connect(); },
                                       "our server could not be reached");
    EXPECT_NE(store.get("wg-private"), kSomeKey) << "a new key";
    EXPECT_TRUE(keys::publicKey(*store.get("wg-private")));
    // The new key and its date are stored before the grant is asked for, so another try on the
    // same day keeps this key.
    EXPECT_EQ(store.get("key-made"), day);
    EXPECT_EQ(store.get("place"), std::nullopt) << "the old place stays given back";
    EXPECT_EQ(store.get("peers"), "https://127.0.0.1:9/peer");
  }
  EXPECT_EQ(tunnel.count("start"), 0);
}

TEST_F(EngineTest, KeyGoneWithAPlaceStoredGivesThePlaceBackFirst) {
  storeReadyToConnect();
  store.remove("wg-private");
  expectThrowsWith<servers::Refused>([&] { engine.connect(); }, "our server could not be reached");
  // A missing key becomes an empty text here, so the check does not dereference an empty optional.
  EXPECT_TRUE(keys::publicKey(store.get("wg-private").value_or("")));
  EXPECT_EQ(store.get("place"), std::nullopt) << "the old key's place is not kept for the new";
  EXPECT_EQ(tunnel.count("start"), 0);
}

// The first call finds no key and makes one; later calls return the stored one while key-made
// equals the engine's day. Moving day on by one is enough to have it replaced.
TEST_F(EngineTest, KeysAreKeptThroughTheDayAndRenewedTheNext) {
  const std::string first = engine.keys();
  EXPECT_EQ(engine.keys(), first);
  EXPECT_EQ(store.get("key-made"), day);
  day = "2026-03-02";
  const std::string second = engine.keys();
  EXPECT_NE(second, first);
  EXPECT_EQ(store.get("wg-private"), second);
  EXPECT_EQ(store.get("key-made"), "2026-03-02");
}

// Giving a place back removes it from the store, so finding it there after the failed connect
// shows that no leave was tried. The key is of today and stays as well.
TEST_F(EngineTest, LapsedPlaceIsReplacedWithoutBeingGivenBack) {
  storeReadyToConnect();
  store.put("place", somePlace("2026-02-28").encode());
  expectThrowsWith<servers::Refused>([&] { engine.connect(); }, "our server could not be reached");
  EXPECT_EQ(store.get("place"), somePlace("2026-02-28").encode()) << "kept until replaced";
  EXPECT_EQ(store.get("wg-private"), kSomeKey);
}

TEST_F(EngineTest, UnreadablePlaceCountsAsNone) {
  storeReadyToConnect();
  store.put("place", "10.66.1.2/32\nkey\n");  // too few lines
  // Reaching the service's failure shows that the short text was passed over and a new grant
  // sought, not reported as an error of its own.
  expectThrowsWith<servers::Refused>([&] { engine.connect(); }, "our server could not be reached");
}

TEST_F(EngineTest, DisconnectStopsAndKeepsThePlace) {
  storeReadyToConnect();
  const std::string before = snapshot(file);
  engine.disconnect();
  // The list is compared whole: a disconnect makes no other call on the tunnel. With the place
  // kept, the next connect can reuse it while it is current.
  EXPECT_EQ(tunnel.calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(snapshot(file), before);
}

TEST_F(EngineTest, WriteFailuresReachTheCaller) {
  storeReadyToConnect();
  // The store writes through file + ".new"; a folder in its way makes every write fail.
  std::filesystem::create_directory(file.string() + ".new");
  const std::string message = "could not write bead";
  expectThrowsWith<std::runtime_error>([&] { engine.setStrict(true); }, message);
  expectThrowsWith<std::runtime_error>([&] { engine.chooseExit("se"); }, message);
  // A failed write is thrown and not returned as false, which would read as a refused key.
  expectThrowsWith<std::runtime_error>([&] { (void)engine.signIn(kFileKey); }, message);
  // With a current key and place a connect can pass without writing. Moving the day on forces a
  // new key, so the store must be written before the tunnel could start.
  day = "2026-03-02";
  expectThrowsWith<std::runtime_error>([&] { engine.connect(); }, message);
  EXPECT_EQ(tunnel.count("start"), 0);
}

}  // namespace
}  // namespace qy
