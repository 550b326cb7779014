// The connection bindings' replies, byte for byte, through the same failure mapping the
// window's frame uses; and every binding under hostile requests.
#include "app/connection_bindings.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include "app/replies.h"
#include "engine/plan.h"
#include "service/failures.h"
#include "tests/engine/engine_fixture.h"

namespace qy {
namespace {

using testing::kFileKey;
using testing::snapshot;

// Sends raw request text to the bindings the page calls and compares the compact reply, along with
// what the recording tunnel, the two store files and the list of opened addresses hold afterwards.
// A test first sets the state a binding reads: store values, the tunnel's fields and hooks, or the
// fixture's day. It then goes through call, which picks the binding by name. The engine's service
// address has no listener, so a connect that succeeds here was served from stored state alone.
class BindingsTest : public testing::EngineFixture {
protected:
  // Members are initialised top down: the path must come before the store opened on it, and
  // connection last, since it is built from the others.
  std::filesystem::path companionFile = folder.path() / "companion";
  Bead companion{companionFile};
  std::vector<std::string> opened;
  ui::Connection connection{engine, tunnel, companion,
                            [this](const std::string& address) { opened.push_back(address); },
                            "https://quillory.example/"};

  // What the page would receive.
  std::string call(const std::string& name, const std::string& request = "[]") {
    // qy_open is not in the list below and runs without guarded, so an exception leaving its body
    // would reach the test itself.
    if (name == "qy_open") return ui::compact(ui::openBinding(connection).body(request));
    for (const auto& binding : ui::connectionBindings(connection)) {
      // guarded turns what a body throws into an ok:false reply; the failure tests below rely on
      // it.
      if (binding.name == name) return ui::compact(ui::guarded(binding.body, request));
    }
    ADD_FAILURE() << "no binding " << name;
    return {};
  }
};

TEST_F(BindingsTest, RegisteredInTheWindowsOrder) {
  // The whole list is compared, so adding, dropping or moving a binding fails here until the
  // expected names follow.
  std::vector<std::string> names;
  for (const auto& binding : ui::connectionBindings(connection)) names.push_back(binding.name);
  EXPECT_EQ(names, (std::vector<std::string>{"qy_state", "qy_connect", "qy_disconnect",
                                             "qy_walk_away", "qy_exits", "qy_choose", "qy_strict",
                                             "qy_check", "qy_sign_in", "qy_renew"}));
  EXPECT_EQ(ui::openBinding(connection).name, "qy_open");
}

TEST_F(BindingsTest, StateAsksTheTunnelInOrder) {
  tunnel.running = true;
  store.put("strict", "1");
  store.put("file-key", kFileKey);
  // With no place and no key date stored, until is empty and the running tunnel counts as stale;
  // renews is false because the connection has no keeper.
  EXPECT_EQ(
      call("qy_state"),
      R"({"background":false,"blocksOutside":false,"builtIn":false,"chosen":"","dead":false,"missing":"","missingLink":"",)"
      R"("ours":true,"renewError":"","renews":false,"signedIn":true,"stale":true,"strict":true,"until":"","up":true})");
  // Then whose the tunnel is.
  EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"missing", "missingLink", "up", "blocksOutside", "wantsPlan",
                                                    "traffic", "up"}));
  // builtIn is the opposite of the tunnel's wantsPlan answer.
  tunnel.plan = false;
  EXPECT_NE(call("qy_state").find(R"("builtIn":true)"), std::string::npos);
}

TEST_F(BindingsTest, SomethingMissingIsAnsweredWithoutAskingTheTunnelOrTheEngine) {
  tunnel.running = true;  // it would say up, were it asked
  tunnel.missingText = "WireGuard's tools are not installed";
  tunnel.link = "https://packages.example/wireguard-tools";
  EXPECT_EQ(
      call("qy_state"),
      R"({"background":false,"blocksOutside":false,"builtIn":false,"chosen":"","dead":false,"missing":"WireGuard's tools are not installed",)"
      R"("missingLink":"https://packages.example/wireguard-tools","ours":false,"renewError":"",)"
      R"("renews":false,)"
      R"("signedIn":false,"stale":false,"strict":false,"until":"","up":false})");
  // Connect gives the same missing text as its error and stops there; the counts below cover both
  // calls together.
  EXPECT_EQ(call("qy_connect"), R"({"error":"WireGuard's tools are not installed","ok":false})");
  EXPECT_EQ(tunnel.count("up"), 0);
  EXPECT_EQ(tunnel.count("wantsPlan"), 1) << "only the state's builtIn";
  EXPECT_EQ(tunnel.count("start"), 0);
}

TEST_F(BindingsTest, ConnectAndDisconnectReplies) {
  storeReadyToConnect();
  EXPECT_EQ(call("qy_connect"), R"({"ok":true,"up":true})");
  EXPECT_EQ(call("qy_disconnect"), R"({"ok":true,"up":false})");

  // The stored key and place are still good, so each connect gets as far as start and meets the
  // hook. NotYet has a reply of its own without a text; the other exceptions pass on their
  // message.
  tunnel.onStart = [](const std::string&) { throw servers::NotYet(); };
  EXPECT_EQ(call("qy_connect"), R"({"notYet":true,"ok":false})");
  tunnel.onStart = [](const std::string&) {
    throw servers::Refused("the tunnel's server is full");
  };
  EXPECT_EQ(call("qy_connect"), R"({"error":"the tunnel's server is full","ok":false})");
  tunnel.onStart = [](const std::string&) {
    throw std::runtime_error("could not write quillory.conf");
  };
  EXPECT_EQ(call("qy_connect"), R"({"error":"could not write quillory.conf","ok":false})");
  tunnel.onStop = [] { throw std::runtime_error("could not write quillory.conf"); };
  EXPECT_EQ(call("qy_disconnect"), R"({"error":"could not write quillory.conf","ok":false})");
}

// How current the running tunnel is, as the page and the status line read it.
TEST_F(BindingsTest, StateSaysHowCurrentTheTunnelIs) {
  storeReadyToConnect();
  tunnel.running = true;
  // Runs qy_state anew each time, so it sees every change made between two checks.
  const auto member = [this](const char* name) { return nlohmann::json::parse(call("qy_state"))[name]; };
  EXPECT_EQ(member("until"), "2026-03-31");
  EXPECT_EQ(member("stale"), false);
  // The engine reads the day through a callback, so this assignment moves its clock. The place is
  // good until 2026-03-31; only the key, made on 2026-03-01, is out of date.
  day = "2026-03-02";
  EXPECT_EQ(member("stale"), true) << "the key is from yesterday";
  tunnel.running = false;
  EXPECT_EQ(member("stale"), false) << "a tunnel that is off renews at its next connect";

  // With a keeper (the window): it renews, and says why the last renewal failed.
  tunnel.running = true;
  std::int64_t now = 0;
  Keeper keeper(engine, tunnel, [&now] { return now; });
  // The connection keeps a pointer to a local keeper, so it must not be used once this test body
  // has ended.
  connection.keeper = &keeper;
  EXPECT_EQ(member("renews"), true);
  // On 2026-03-02 a renewal is due and needs the service, which cannot be reached. It fails before
  // the tunnel is touched, hence no "renew" call.
  EXPECT_EQ(call("qy_renew"), R"({"error":"our server could not be reached","ok":false})");
  EXPECT_EQ(member("renewError"), "our server could not be reached");
  EXPECT_EQ(tunnel.count("renew"), 0);
  // Back on the day the key was made nothing is due: the renewal succeeds without renewing, and
  // that clears the earlier error.
  day = "2026-03-01";
  EXPECT_EQ(call("qy_renew"), R"({"ok":true,"renewed":false,"up":true})");
  EXPECT_EQ(member("renewError"), "");
}

TEST_F(BindingsTest, ServiceOutOfReach) {
  EXPECT_EQ(call("qy_exits"), R"({"error":"our server could not be reached","ok":false})");
  EXPECT_EQ(call("qy_check"), R"({"error":"our server could not be reached","ok":false})");
}

TEST_F(BindingsTest, WalkAwayWipesBothStores) {
  storeReadyToConnect();
  companion.put("book", "notes");
  // Nothing listens at the stored peers address either, so the place cannot be given back; walking
  // away must still answer ok and wipe.
  EXPECT_EQ(call("qy_walk_away"), R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(companionFile));
  EXPECT_EQ(companion.get("book"), std::nullopt);
}

TEST_F(BindingsTest, StrictIsOnOnlyForTheJsonValueTrue) {
  const std::pair<std::string, bool> cases[] = {
      {"[true]", true},   {"[true,false]", true}, {R"(["true"])", false}, {"[1]", false},
      {"[false]", false}, {"[]", false},          {"true", false},        {"[[true]]", false},
      {"", false},        {"[true", false},
  };
  for (const auto& [request, on] : cases) {
    // Switched on before each case, so an off result comes from this request and not from the one
    // before. A malformed request therefore turns strict off and still gets ok.
    store.put("strict", "1");
    EXPECT_EQ(call("qy_strict", request), R"({"ok":true})") << request;
    EXPECT_EQ(engine.strict(), on) << request;
  }
}

TEST_F(BindingsTest, SignInAnswersABareBoolean) {
  EXPECT_EQ(call("qy_sign_in", "[123]"), "false");
  EXPECT_EQ(call("qy_sign_in", "[]"), "false");
  EXPECT_EQ(call("qy_sign_in", R"(["abc"])"), "false");
  EXPECT_EQ(store.get("file-key"), std::nullopt);
  EXPECT_EQ(call("qy_sign_in", "[\"" + kFileKey + "\"]"), "true");
  EXPECT_EQ(store.get("file-key"), kFileKey);
}

// Sign-in reads its key without the JSON reader (whose buffers keep copies): it takes
// exactly the requests whose first argument, as the JSON reader gives it, is a file key.
TEST_F(BindingsTest, SignInTakesWhatTheJsonReaderWould) {
  const std::string k = std::string(60, 'a') + "0f9e";
  const std::string escaped = std::string(60, 'a') + "0\\u0066\\u0039e";
  const std::string requests[] = {
      "[\"" + k + "\"]", " \t\n[ \"" + k + "\" , 1, {\"x\":[null]} ]\r\n", "[\"" + escaped + "\"]",
      "[\"" + k + "\"", "[\"" + k + "\"] x", "[\"" + k + "\",]", "[\"" + k.substr(1) + "\"]",
      "[\"" + k + "a\"]", "[\"" + std::string(63, 'a') + "A\"]", "[\"" + k + "\\n\"]",
      "[\"" + std::string(63, 'a') + "\\u0041\"]", "[\"" + std::string(63, 'a') + "\\u00e9\"]",
      "[\"" + k.substr(0, 63) + "\\u004\"]", "{\"" + k + "\":1}", "\"" + k + "\"", "[[\"" + k + "\"]]",
      "[\"" + k + "\" \"x\"]", "[\"" + k + "\", \"\xff\"]", "[1, \"" + k + "\"]", "",
  };
  for (const std::string& request : requests) {
    // The expected answer is computed with the JSON reader, so the two readers are held to each
    // other, not to a fixed list.
    const bool expected = plan::validFileKey(ui::firstArg(request));
    store.remove("file-key");
    EXPECT_EQ(call("qy_sign_in", request), expected ? "true" : "false") << request;
    EXPECT_EQ(store.get("file-key").has_value(), expected) << request;
  }
  // A fixed case as well, since the loop would also pass if both readers refused the escaped key;
  // what is stored is the decoded form.
  EXPECT_EQ(call("qy_sign_in", "[\"" + escaped + "\"]"), "true");
  EXPECT_EQ(store.get("file-key"), k);
}

TEST_F(BindingsTest, ChooseStoresAValidExitOnly) {
  // The reply is ok for a refused exit too, so only the store shows the difference.
  EXPECT_EQ(call("qy_choose", R"(["DE"])"), R"({"ok":true})");
  EXPECT_EQ(store.get("exit"), std::nullopt);
  EXPECT_EQ(call("qy_choose", R"(["de"])"), R"({"ok":true})");
  EXPECT_EQ(store.get("exit"), "de");
}

TEST_F(BindingsTest, OpenAllowsTheSiteAndTheTunnelsLinkOnly) {
  tunnel.link = "https://packages.example/wireguard-tools";
  // The site is matched as a prefix whose final "/" keeps out quillory.example.evil; the tunnel's
  // link must match exactly, so even one more "/" is refused.
  const std::pair<std::string, bool> cases[] = {
      {"https://quillory.example/", true},
      {"https://quillory.example/account?x=1", true},
      {"https://packages.example/wireguard-tools", true},
      {"https://quillory.example", false},  // the site without its final "/"
      {"https://quillory.example.evil/", false},
      {"http://quillory.example/", false},
      {"HTTPS://quillory.example/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://packages.example/wireguard-tools/", false},
      {" https://quillory.example/", false},
  };
  for (const auto& [address, allowed] : cases) {
    opened.clear();
    EXPECT_EQ(call("qy_open", nlohmann::json::array({address}).dump()), "null") << address;
    EXPECT_EQ(opened, allowed ? std::vector<std::string>{address} : std::vector<std::string>{})
        << address;
  }
  opened.clear();
  for (const std::string request : {"[]", "", "[42]", "[null]", R"([""])", "{\"0\":\"x\"}"}) {
    EXPECT_EQ(call("qy_open", request), "null") << request;
  }
  // With no missing piece the link is empty, and an empty address is never opened.
  tunnel.link.clear();
  // An exact comparison would now find "" equal to the link, so the empty address needs its own
  // refusal.
  EXPECT_EQ(call("qy_open", R"([""])"), "null");
  EXPECT_TRUE(opened.empty());
}

TEST_F(BindingsTest, OpenNeverRaises) {
  // The address is an allowed one, so the throwing opener is really reached, and the binding
  // itself has to swallow the exception.
  connection.open = [](const std::string&) { throw std::runtime_error("no opener"); };
  EXPECT_EQ(call("qy_open", R"(["https://quillory.example/"])"), "null");
}

TEST_F(BindingsTest, OpenerGetsTheAddressAsOneArgumentAndIsNotHeldUpByWhatItStarts) {
  // Stands in for xdg-open: notes its arguments and leaves a long-lived child behind, as a
  // browser started for the first time would be.
  const auto opener = folder.path() / "opener";
  testing::writeFile(opener,
                     "#!/bin/sh\n"
                     "printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/said\"\n"
                     "sleep 60 &\n"
                     "echo $! > \"$(dirname \"$0\")/child\"\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string planted = (folder.path() / "planted").string();
  // Quotes, a newline, ";" and both forms of command substitution: had a shell read the address,
  // the planted file would exist.
  const std::string address =
      "https://quillory.example/a b?'$(touch " + planted + ")'\"\n;`touch " + planted + "`";
  ui::openWith(opener.string(), address);
  // Can be read at once only because openWith waits for the opener itself, though not for its
  // child.
  EXPECT_EQ(testing::readFile(folder.path() / "said"), "1|" + address);
  const pid_t child = std::stoi(testing::readFile(folder.path() / "child"));
  // Still running, not a zombie (nothing may reap orphans here).
  const std::string stat = testing::readFile("/proc/" + std::to_string(child) + "/stat");
  // The command name stands in parentheses and may itself contain ")", so the last one is sought.
  // In "123 (sleep) S 1" the state letter is two characters after it.
  const std::size_t close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos);
  // Just started it may still be running rather than asleep; only an ended child counts.
  const std::string state = stat.substr(close + 2, 1);
  EXPECT_TRUE(state != "Z" && state != "X") << "openWith waited for what the opener started";
  ::kill(child, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST_F(BindingsTest, BadRequestsAreAnsweredAndChangeNothing) {
  storeReadyToConnect();
  companion.put("book", "notes");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += '[';
  // The zero-byte entry passes its length, 7, because a string built from the bare literal would
  // end at the zero.
  const std::string hostile[] = {
      "",
      "not json",
      "[",
      "{}",
      "null",
      "[null]",
      R"([{"a":1}])",
      "[1e999]",
      "[\"\xff\xfe\"]",              // not UTF-8
      "[\"\\ud800\"]",               // a lone surrogate
      std::string("[\"a\0b\"]", 7),  // a zero byte
      "[\"" + std::string(4 << 20, 'a') + "\"]",
      "[\"" + std::string(1 << 20, '\xe9') + "\"]",
      deep,
  };
  const std::string before = snapshot(file);
  const std::string companionBefore = snapshot(companionFile);
  for (const std::string& request : hostile) {
    // qy_walk_away is left out because it wipes the stores whatever the request. qy_strict may
    // stay: these requests turn strict off, and it was never on.
    for (const char* name : {"qy_state", "qy_connect", "qy_disconnect", "qy_exits", "qy_choose",
                             "qy_strict", "qy_check", "qy_sign_in", "qy_renew", "qy_open"}) {
      const std::string reply = call(name, request);
      // Parsed without exceptions, so a broken reply shows up as a discarded value; the bare
      // "null" and "false" replies are valid JSON too.
      EXPECT_FALSE(nlohmann::json::parse(reply, nullptr, false).is_discarded())
          << name << " " << request.substr(0, 40);
    }
    EXPECT_EQ(snapshot(file), before) << request.substr(0, 40);
  }
  EXPECT_EQ(snapshot(companionFile), companionBefore);
  EXPECT_TRUE(opened.empty());
}

TEST_F(BindingsTest, TextsThatAreNotUtf8StillMakeAReply) {
  // The byte ff cannot occur in UTF-8. The reply carries U+FFFD (ef bf bd) in its place, where the
  // JSON library's default would be to throw while writing.
  tunnel.missingText = "missing \xff piece";
  EXPECT_EQ(call("qy_connect"), "{\"error\":\"missing \xef\xbf\xbd piece\",\"ok\":false}");
  EXPECT_NE(call("qy_state").find("missing \xef\xbf\xbd piece"), std::string::npos);
  // Without this, connect would stop at the missing text and never reach the start hook.
  tunnel.missingText.clear();
  storeReadyToConnect();
  // c3 opens a two-byte character that never ends; the cut-off sequence becomes a single U+FFFD.
  tunnel.onStart = [](const std::string&) { throw servers::Refused("bad \xc3"); };
  EXPECT_EQ(call("qy_connect"), "{\"error\":\"bad \xef\xbf\xbd\",\"ok\":false}");
}

}  // namespace
}  // namespace qy
