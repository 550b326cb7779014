// The command line's runner over scripted page replies: what it prints, where, and its
// exit status.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qy::ui::cli {
namespace {

using nlohmann::json;

// Plays the engine, the terminal and the two output streams for one command. A run parses the
// words, lets cli::run ask for replies by call name, and keeps what was printed. Each run replaces
// out and err, but calls only grows, so a test that runs several commands on one Script counts the
// calls of them together.
struct Script {
  std::map<std::string, json> replies;  // by call name
  std::vector<std::pair<std::string, std::string>> calls;
  // Handed back as it stands when the runner reads a secret; the prompt it passes is ignored.
  std::string stdinText;
  // Off by default, as when input is piped, so a test that wants a question answered has to turn
  // it on.
  bool terminal = false;
  std::string confirmWith = "y";
  std::string out, err;

  int run(const std::vector<std::string>& words) {
    const Command command = parse(words);
    // The call is recorded before its reply is looked up, so one that has no scripted reply still
    // shows in calls.
    Caller call = [this](const std::string& name, const std::string& request) {
      calls.emplace_back(name, request);
      const auto it = replies.find(name);
      // Leaving a reply out does two jobs. It plays an engine that does not answer, and it catches
      // a command that asks for something the test did not expect, because the throw ends in other
      // output than the test names.
      if (it == replies.end()) throw std::runtime_error("Quillory is running but does not answer.");
      return it->second;
    };
    Terminal t;
    t.interactive = [this] { return terminal; };
    t.readLine = [this](const std::string&) { return confirmWith; };
    t.readSecret = [this](const std::string&) { return stdinText; };
    std::ostringstream o, e;
    const int status = cli::run(command, call, t, o, e);
    out = o.str();
    err = e.str();
    return status;
  }
};

// The base of the other states, which copy it and change single keys. It has no "until", so status
// prints no line about the place, and no "ours", which renew takes as the user's own tunnel.
const json kStateOff = {{"blocksOutside", false}, {"builtIn", false}, {"chosen", "se-1"}, {"missing", ""},
                        {"missingLink", ""},      {"signedIn", true},  {"strict", false},
                        {"up", false}};
// Copies kStateOff while the globals are being initialised, which works because globals of one
// file are built in the order of their definitions. It has to stay below kStateOff.
const json kStateOn = [] {
  json s = kStateOff;
  s["up"] = true;
  return s;
}();
// The chosen exit is the one that is down, so a single listing shows a plain line and a line with
// the star and both remarks, "(down just now)" and "(chosen)".
const json kExits = {{"ok", true},
                     {"chosen", "se-1"},
                     {"exits", {{{"id", "de-1"}, {"name", "Germany"}, {"up", true}},
                                {{"id", "se-1"}, {"name", "Sweden"}, {"up", false}}}}};

// An absent key reads as false, so states need to name only the flags they set.
bool flagOf(const json& reply, const char* key) { return reply.value(key, false); }

TEST(Cli, StatusInThePagesWords) {
  Script s;
  // The service is never asked: no qy_exits is answered here.
  s.replies = {{"qy_state", kStateOff}};
  EXPECT_EQ(s.run({"status"}), kDone);
  EXPECT_EQ(s.out,
            "Tunnel off.\nExit: se-1 (quillory exits names it).\nStrict blocking is off.\nSigned in.\n"
            "While the tunnel is on, everything goes through it. If it drops, this computer "
            "goes back to its own network.\n");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.run({"status", "--json"}), kDone);
  // Compared as parsed JSON, so neither key order nor spacing matters here. The reply is wrapped
  // under "state", not printed bare.
  EXPECT_EQ(json::parse(s.out), json({{"state", kStateOff}}));
}

// Each row scripts just the replies its command should need. The connect rows with missing tools
// have no qy_connect, and choosing xx-9 has no qy_choose, so these rows also show that the command
// stops before it acts.
TEST(Cli, ExitStatusesAndFailureSentences) {
  json missing = kStateOff;
  // Missing tools give kMissing in two ways: connect prints nothing but the sentence and the link,
  // on the error stream, while status still prints the whole state on the output stream first.
  // With --json the failure goes to the output stream as an object and the error stream stays
  // empty.
  missing["missing"] = "WireGuard's tools are not installed: install wireguard-tools.";
  missing["missingLink"] = "https://packages.debian.org/wireguard-tools";
  struct Case {
    std::vector<std::string> words;
    // The replies also steer the wording. strict on is paired with a tunnel that is off and gets
    // no further remark; strict off is paired with a running tunnel and so adds that it takes
    // effect at the next connect. choose finds the name Germany for de-1 in the qy_exits reply.
    std::map<std::string, json> replies;
    int status;
    // The JSON texts are compared letter for letter. This holds because the library keeps object
    // keys sorted, so "error" comes before "ok" and "notYet" before "ok", whatever order the row
    // builds them in.
    std::string out, err;
  } cases[] = {
      {{"connect"}, {{"qy_state", kStateOff}, {"qy_connect", {{"ok", true}, {"up", true}}}}, kDone, "Tunnel on.\n", ""},
      {{"connect"}, {{"qy_state", missing}}, kMissing, "",
       "WireGuard's tools are not installed: install wireguard-tools.\nhttps://packages.debian.org/wireguard-tools\n"},
      {{"connect", "--json"}, {{"qy_state", missing}}, kMissing,
       "{\"error\":\"WireGuard's tools are not installed: install wireguard-tools.\",\"ok\":false}\n", ""},
      {{"status"}, {{"qy_state", missing}}, kMissing,
       "Tunnel off.\nExit: se-1 (quillory exits names it).\nStrict blocking is off.\nSigned in.\n"
       "While the tunnel is on, everything goes through it. If it drops, this computer "
       "goes back to its own network.\n",
       "WireGuard's tools are not installed: install wireguard-tools.\nhttps://packages.debian.org/wireguard-tools\n"},
      {{"connect"}, {{"qy_state", kStateOff}, {"qy_connect", {{"ok", false}, {"error", "our server could not be reached"}}}},
       kFailed, "", "The tunnel could not connect: our server could not be reached\n"},
      {{"connect"}, {{"qy_state", kStateOff}, {"qy_connect", {{"ok", false}, {"notYet", true}}}}, kFailed, "",
       "The tunnel's server is not switched on yet. Nothing is connected.\n"},
      {{"connect", "--json"}, {{"qy_state", kStateOff}, {"qy_connect", {{"ok", false}, {"notYet", true}}}}, kFailed,
       "{\"notYet\":true,\"ok\":false}\n", ""},
      {{"disconnect"}, {{"qy_disconnect", {{"ok", false}, {"error", "wg-quick failed"}}}}, kFailed, "",
       "The tunnel is still on. wg-quick failed\n"},
      {{"check"}, {{"qy_check", {{"ok", true}, {"address", "10.66.0.7"}, {"tunnel", true}}}}, kDone,
       "No leak: the internet sees you at 10.66.0.7, which is our tunnel, and every name you look up goes through it.\n", ""},
      {{"check"}, {{"qy_check", {{"ok", true}, {"address", "192.0.2.2"}, {"tunnel", false}}}}, kDone,
       "Not protected: the internet sees your own address, 192.0.2.2. Turn the tunnel on.\n", ""},
      {{"check"}, {{"qy_check", {{"ok", false}, {"error", "our server could not be reached"}}}}, kFailed, "",
       "The check could not run: our server could not be reached\n"},
      {{"exits"}, {{"qy_exits", kExits}}, kDone, "  de-1  Germany\n* se-1  Sweden (down just now) (chosen)\n", ""},
      {{"choose", "de-1"}, {{"qy_exits", kExits}, {"qy_choose", {{"ok", true}}}, {"qy_state", kStateOff}}, kDone,
       "The tunnel now comes out in Germany.\n", ""},
      {{"choose", "xx-9"}, {{"qy_exits", kExits}}, kFailed, "", "There is no exit of that id; quillory exits lists them.\n"},
      {{"strict", "on"}, {{"qy_strict", {{"ok", true}}}, {"qy_state", kStateOff}}, kDone,
       "Strict blocking is on: makers' and apps' own reporting home is refused too.\n", ""},
      {{"strict", "off"}, {{"qy_strict", {{"ok", true}}}, {"qy_state", kStateOn}}, kDone,
       "Strict blocking is off. It takes effect when you next connect.\n", ""},
      {{"walk-away", "--yes"}, {{"qy_walk_away", {{"ok", true}}}}, kDone,
       "Gone. Nothing of yours is left on this computer or the server.\n", ""},
      {{"companion", "where", "are", "my", "keys?"},
       {{"qy_companion", {{"ok", true}, {"say", "You told me: in the drawer"}, {"ask", ""}, {"quiet", false}, {"protect", false}}}},
       kDone, "You told me: in the drawer\n", ""},
      {{"companion", "what", "is", "a", "quark"},
       {{"qy_companion", {{"ok", true}, {"say", ""}, {"ask", "what is a quark"}, {"quiet", false}, {"protect", false}}},
        {"qy_ask", {{"ok", false}}}},
       kFailed, "", "I can't reach Corvane just now.\n"},
      {{"status"}, {}, kFailed, "", "Quillory is running but does not answer.\n"},
      {{"bogus"}, {}, kUsage, "", "quillory: there is no command of that name\nTry 'quillory --help'.\n"},
  };
  for (Case& c : cases) {
    // A new Script for each row, so no reply or recorded call carries over to the next.
    Script s;
    s.replies = c.replies;
    // The label is only the command's first word, and several rows share "connect" or "status";
    // the printed expected text tells which of them failed.
    EXPECT_EQ(s.run(c.words), c.status) << c.words.front();
    EXPECT_EQ(s.out, c.out) << c.words.front();
    EXPECT_EQ(s.err, c.err) << c.words.front();
  }
}

// A companion reply with "protect" set makes the runner go on to connect by itself. The reply's
// own sentence is printed first and the outcome of the connect after it.
TEST(Cli, AskedForProtectionItConnectsAsThePageDoes) {
  Script s;
  s.replies = {{"qy_companion", {{"ok", true}, {"say", "Turning the tunnel on."}, {"ask", ""}, {"quiet", false}, {"protect", true}}},
               {"qy_state", kStateOff},
               {"qy_connect", {{"ok", true}, {"up", true}}}};
  EXPECT_EQ(s.run({"companion", "protect", "me"}), kDone);
  EXPECT_EQ(s.out, "Turning the tunnel on.\nTunnel on.\n");
  // The words are joined by single spaces into one string, and the request is a JSON array of that
  // one argument: "protect" and "me" become ["protect me"].
  EXPECT_EQ(s.calls.front(), std::make_pair(std::string("qy_companion"), std::string("[\"protect me\"]")));
  EXPECT_EQ(s.calls.back().first, "qy_connect");
}

// Input has three ways to go. Blank input is a usage error and nothing is sent. A key with blanks
// around it, or a link holding exactly 64 lower-case digits, is reduced to those digits. Other
// text is sent whole and the engine's false makes it a failure: with 65 digits after "k=" the link
// is sent as typed.
TEST(Cli, SignInReadsTheKeyFromInputAndNeverPrintsIt) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string typed;
    std::string sent;  // empty: nothing is sent
    // A null value means that no reply is scripted, so a call made for blank input would throw.
    // The engine's answer to qy_sign_in is a bare true or false, not an object with "ok".
    json reply;
    int status;
  } cases[] = {
      {key, key, true, kDone},
      {"  " + key + " \r", key, true, kDone},
      // A sign-in link: only its 64 digits go.
      {"https://quillory.example/in?x=1&k=" + key + "#top", key, true, kDone},
      // Upper-case digits are no link's; the whole text goes, and is no key.
      {"https://quillory.example/in?k=" + std::string(64, 'A'), "https://quillory.example/in?k=" + std::string(64, 'A'), false, kFailed},
      {"?k=" + key + "0", "?k=" + key + "0", false, kFailed},
      {"", "", json(), kUsage},
      {" \t ", "", json(), kUsage},
  };
  for (const Case& c : cases) {
    Script s;
    s.stdinText = c.typed;
    if (!c.reply.is_null()) s.replies = {{"qy_sign_in", c.reply}};
    EXPECT_EQ(s.run({"sign-in"}), c.status) << c.typed;
    if (c.sent.empty()) {
      EXPECT_TRUE(s.calls.empty());
    } else {
      // ASSERT and not EXPECT, because the next line indexes the first call and must not run on an
      // empty list.
      ASSERT_EQ(s.calls.size(), 1u);
      // json::array makes it plain that the request is a list with one string in it, the form in
      // which the call takes its argument.
      EXPECT_EQ(s.calls[0].second, json::array({c.sent}).dump());
    }
    // The key is one run of 16 digits repeated four times, so looking for that run finds a printed
    // part of the key as well as the whole. Both streams are searched.
    EXPECT_EQ((s.out + s.err).find("0123456789abcdef"), std::string::npos) << s.out << s.err;
  }
  Script s;
  s.stdinText = key;
  s.replies = {{"qy_sign_in", true}};
  s.run({"sign-in"});
  EXPECT_EQ(s.out, "Signed in. Your key is kept on this computer, and the tunnel now runs to the "
                   "date your plan is paid to.\n");
  // The same Script runs again with the other answer; err then holds the second run's text alone.
  s.replies = {{"qy_sign_in", false}};
  s.run({"sign-in"});
  EXPECT_EQ(s.err, "That was not a key. Nothing changed.\n");
}

// Three runs share one Script: without a terminal, with the answer "n", and with "y". Calls are
// not cleared between them, so the final count of one shows that neither refusal reached the
// engine.
TEST(Cli, WalkingAwayAsksOnATerminalAndRefusesWithoutOne) {
  Script s;
  s.replies = {{"qy_walk_away", {{"ok", true}}}};
  // No terminal and no --yes: a usage error, and nothing is done.
  EXPECT_EQ(s.run({"walk-away"}), kUsage);
  EXPECT_TRUE(s.calls.empty());
  // Only the option's name is looked for, so the sentence around it may change as long as it tells
  // the user about --yes.
  EXPECT_NE(s.err.find("--yes"), std::string::npos);
  s.terminal = true;
  s.confirmWith = "n";
  EXPECT_EQ(s.run({"walk-away"}), kFailed);
  EXPECT_EQ(s.err, "Nothing changed.\n");
  EXPECT_TRUE(s.calls.empty());
  s.confirmWith = "y";
  EXPECT_EQ(s.run({"walk-away", "--json"}), kDone);
  // With --json the output stream carries the reply's line and nothing else, even though a
  // terminal is attached.
  EXPECT_EQ(s.out, "{\"ok\":true}\n");
  ASSERT_EQ(s.calls.size(), 1u);
}

// How current the place and the running tunnel are, in the user's own time (a zone without
// summer time, so that the figures hold all year).
TEST(Cli, StatusSaysUntilWhenThePlaceIsGoodAndWhoRenewsTheTunnel) {
  const char* oldZone = std::getenv("TZ");
  // The text is copied before setenv runs, since the pointer from getenv may no longer be good
  // afterwards. Later oldZone is only compared with null.
  const std::string kept = oldZone != nullptr ? oldZone : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The "until" day counts in full, so a place runs out at the UTC midnight after it. For
  // 2099-12-31 that is 1 January 2100, 00:00 UTC, which is 05:30 in a zone five and a half hours
  // ahead.
  const std::string kLater = "Place: good until Friday 1 January 2100, 05:30 (local time).\n";
  const std::string kEnded = "Place: ended Monday 1 January 2001, 05:30 (local time).\n";
  const std::string kClosed =
      "Nothing renews the tunnel while Quillory's window is closed; its key is due a new one at 05:30 "
      "(local time, midnight UTC). Open Quillory, or run quillory renew then.\n";
  // Keys in extra replace those of kStateOn or are added to it, so a row names only what differs
  // from a plain running tunnel.
  const auto on = [](json extra) {
    json s = kStateOn;
    s.update(extra);
    return s;
  };
  // The rows show which flag wins. "stale" has two wordings, one for an ended place and one for an
  // old key under a good place. "renews" swaps the advice to run quillory renew for word that it
  // is being done. "ours" set to false silences the renewal lines even with "renews" and
  // "background" set.
  struct Case {
    json state;
    std::string lines;  // what follows "Tunnel on." / "Tunnel off."
  } cases[] = {
      {on({{"until", "2099-12-31"}}), kLater + kClosed},
      {on({{"until", "2099-12-31"}, {"renews", true}, {"background", true}}),
       kLater + "Kept current in the background: the window is closed. The next renewal is at 05:30 "
                "(local time, midnight UTC).\n"},
      {on({{"until", "2000-12-31"}, {"stale", true}}),
       kEnded + "The tunnel is stale: its place has ended, so it may carry nothing. Run quillory renew, or open "
                "Quillory.\n" + kClosed},
      {on({{"until", "2099-12-31"}, {"stale", true}, {"renews", true}}),
       kLater + "The tunnel is stale: its key is from an earlier UTC day. Quillory is renewing it.\n"},
      {on({{"until", "2099-12-31"}, {"dead", true}, {"renews", true}, {"renewError", "not yet"}}),
       kLater + "The tunnel carries nothing: nothing has come back through it for over three minutes. Quillory "
                "is renewing it.\nThe tunnel could not be renewed: not yet\n"},
      {on({{"until", "2099-12-31"}, {"ours", false}, {"renews", true}, {"background", true}}),
       kLater + "This tunnel was not brought up by your Quillory (another user's, or an administrator's): it is "
                "shown as it is, and never renewed.\n"},
      {[] {
         // With the tunnel off the ended place is still told, but nothing about renewal follows.
         json s = kStateOff;
         s["until"] = "2000-12-31";
         return s;
       }(),
       kEnded},
  };
  for (const Case& c : cases) {
    Script s;
    s.replies = {{"qy_state", c.state}};
    // A stale, dead or foreign tunnel is still a successful status: the command reports it and
    // does not fail over it.
    EXPECT_EQ(s.run({"status"}), kDone);
    const std::string head = flagOf(c.state, "up") ? "Tunnel on.\n" : "Tunnel off.\n";
    // Only the part before "Exit: " is compared, since the lines from there on are the business of
    // other tests. If that word were absent, find would give npos and the whole output would be
    // compared.
    EXPECT_EQ(s.out.substr(0, s.out.find("Exit: ")), head + c.lines) << c.state.dump();
  }
  // Puts the zone back for later tests in the same process. A variable that was not set is removed
  // again, because an empty TZ is not the same as none.
  if (oldZone != nullptr) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// "ok" with "renewed" false still counts as done, and "up" then chooses between "nothing to renew"
// and "tunnel off". A failure goes to the error stream, where "notYet" has its own sentence in
// place of an error text.
TEST(Cli, RenewSaysWhatCameOfIt) {
  struct Case {
    json reply;
    int status;
    std::string out, err;
  } cases[] = {
      {{{"ok", true}, {"renewed", true}, {"up", true}}, kDone,
       "Renewed: the tunnel runs on today's key and a current place.\n", ""},
      {{{"ok", true}, {"renewed", false}, {"up", true}}, kDone,
       "Nothing to renew: the key is today's and the place is current.\n", ""},
      {{{"ok", true}, {"renewed", false}, {"up", false}}, kDone, "Tunnel off. It is renewed when you next connect.\n", ""},
      {{{"ok", false}, {"error", "our server could not be reached"}}, kFailed, "",
       "The tunnel could not be renewed: our server could not be reached\n"},
      {{{"ok", false}, {"notYet", true}}, kFailed, "", "The tunnel's server is not switched on yet. Nothing is connected.\n"},
  };
  for (const Case& c : cases) {
    Script s;
    // The state is scripted too, because renew looks at whose tunnel it is before it asks for a
    // renewal.
    s.replies = {{"qy_state", kStateOn}, {"qy_renew", c.reply}};
    EXPECT_EQ(s.run({"renew"}), c.status) << c.reply.dump();
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
  }
  // Another's tunnel: refused before anything is asked of the engine.
  Script s;
  json foreign = kStateOn;
  foreign["ours"] = false;
  s.replies = {{"qy_state", foreign}};
  EXPECT_EQ(s.run({"renew"}), kFailed);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err,
            "This tunnel was not brought up by your Quillory (another user's, or an administrator's): it is shown as "
            "it is, and never renewed.\n");
  // The one call is the qy_state that showed the tunnel to be another's; qy_renew was not asked
  // for.
  EXPECT_EQ(s.calls.size(), 1u);
}

}  // namespace
}  // namespace qy::ui::cli
