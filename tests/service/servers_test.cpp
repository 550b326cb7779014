// The service calls against the real reference service: request bodies, answers,
// and every row of the failure table with its exact words.
#include "service/servers.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/plan.h"
#include "storage/base64.h"
#include "tests/service/refservice.h"

namespace {

using nlohmann::json;
using qy::test::header;
using qy::test::RefService;
namespace servers = qy::servers;

// A WireGuard public key: 32 bytes in Base64.
const std::string kKey = "7f0hIkq5sdaehHTyrP7IJSPN3DMj8XbG+tGzcMvEx3Q=";
// Both grant's "peers" address and the misbehaviour rules for join and leave use this path, so a
// rule set on it leaves the grant call before it untouched.
const std::string kPeersPath = "/v1/tunnel/peers";

// Encodes count copies of one byte, which gives ciphertexts of an exact decoded length. 1088 bytes
// are 362 groups of three and two bytes over, so the text has 363 * 4 = 1452 characters and ends
// in a single '='.
std::string base64Of(std::size_t count, std::uint8_t fill) {
  const std::vector<std::uint8_t> bytes(count, fill);
  return qy::keys::base64(bytes.data(), bytes.size());
}

// Flattens a list to one string, so a single comparison checks fields, count and order, and a
// failure prints the whole list. An empty list gives "".
std::string describe(const std::vector<qy::Exit>& list) {
  std::string text;
  for (const auto& e : list)
    text += e.id + "|" + e.name + "|" + e.country + "|" + (e.up ? "up" : "-") + ";";
  return text;
}

// gtest builds a new fixture for each test, so rules, places and recorded requests do not carry
// over from one test to the next. Within a test they do, which is why the loops below reset or
// clear the service themselves.
class ServersTest : public ::testing::Test {
protected:
  RefService service;
  std::string path(const std::string& url) const { return url.substr(service.base().size()); }
};

// A listing never fails on its content: an entry without a usable id is dropped, and a body that
// is not an object with an "exits" array gives an empty list.
TEST_F(ServersTest, ExitsKeepTheUsableOnesInTheirOrder) {
  EXPECT_EQ(describe(servers::exits(service.base())),
            "nl-ams|Amsterdam|NL|up;de-fra|Frankfurt|DE|up;is-rey|Reykjavik|IS|-;");

  struct Case {
    std::string body;
    std::string listed;
  };
  // The first body walks the id rule. Sixteen characters pass and seventeen do not; capitals, an
  // underscore, a trailing newline and a number are refused. A missing or non-string name falls
  // back to the id and such a country to "", so {"id":"de","state":"down"} lists as "de|de||-;".
  // The state must be exactly the string "up": true and "UP" both read as not up.
  const std::vector<Case> cases = {
      {R"({"exits":[1,"nl",null,[],{"name":"no id"},{"id":"NL-AMS"},{"id":"abcdefghijklmnopq"},
          {"id":"nl-ams","name":"Amsterdam","country":"NL","state":"up"},{"id":"nl_ams"},{"id":7},
          {"id":"abcdefghijklmnop"},{"id":"de","state":"down"},{"id":"fr","state":true},
          {"id":"se","name":5,"country":null},{"id":"no\n"},{"id":"it","state":"UP"}],"extra":1})",
       "nl-ams|Amsterdam|NL|up;abcdefghijklmnop|abcdefghijklmnop||-;de|de||-;fr|fr||-;se|se||-;it|"
       "it||-;"},
      {"not json", ""},
      {"", ""},
      {"[{\"id\":\"nl\"}]", ""},
      {"{\"exits\":{\"id\":\"nl\"}}", ""},
      {"{\"exits\":\"nl\"}", ""},
      {"{\"exits\":[{\"id\":\"nl\"}", ""},
      {"{}", ""},
      {"{\"exits\":[{\"id\":\"x\",\"name\":\"caf\xc3\xa9\"}]}", "x|caf\xc3\xa9||-;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The rule of the previous case is withdrawn before the next one is set, so each body is
    // judged by itself.
    service.control("POST", "behave");
    service.misbehave({{"path", "/v1/vpn/exits"}, {"body", c.body}});
    EXPECT_EQ(describe(servers::exits(service.base())), c.listed);
  }
  // header gives null for a header that was not sent, so comparing with json() asserts its
  // absence. Listing the exits must carry no body and no credential.
  for (const auto& q : service.requests()) {
    EXPECT_EQ(q["method"], "GET");
    EXPECT_EQ(q["body"], "");
    EXPECT_EQ(header(q, "authorization"), json());
    EXPECT_EQ(header(q, "content-type"), json());
  }
}

// An exit or file key of the wrong form is left out of the request without an error, and the grant
// still succeeds. The user's mistake is thus visible only in the recorded body and headers, which
// is where this test looks.
TEST_F(ServersTest, GrantSendsItsExactBodyAndTheFileKeyOnlyWhenValid) {
  const std::string known = service.fileKey();
  std::string upper = known;
  upper[0] = 'A';
  // The key with a capital letter is registered too. Were it sent, the service would have no
  // reason to refuse it as unknown, so its absence from the header shows that the client's own
  // form check held it back.
  service.control("POST", "file-keys", {{"keys", {known, upper}}});
  struct Case {
    std::string fileKey, exit, body;
    json authorization;
  };
  // The bodies are compared as text. nlohmann::json writes object members in sorted order, so
  // "exit" comes before "key", and an exit that fails the check leaves no empty member behind. The
  // third to fifth rows spoil both values at once: by capitals, by length and by a trailing
  // newline.
  const std::vector<Case> cases = {
      {"", "", R"({"key":")" + kKey + "\"}", json()},
      {known, "nl-ams", R"({"exit":"nl-ams","key":")" + kKey + "\"}", "Bearer " + known},
      {upper, "NL-AMS", R"({"key":")" + kKey + "\"}", json()},
      {known.substr(1), "abcdefghijklmnopq", R"({"key":")" + kKey + "\"}", json()},
      {known + "\n", "nl-ams\n", R"({"key":")" + kKey + "\"}", json()},
      {"", "de-fra", R"({"exit":"de-fra","key":")" + kKey + "\"}", json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileKey + " / " + c.exit);
    // Clearing first makes the count below mean this one call.
    service.clear();
    const auto given = servers::grant(service.base(), kKey, c.fileKey, c.exit);
    EXPECT_EQ(given.grant.size(), 48u);
    // The date has the ten characters of a form like 2099-01-01, and must not have lapsed on
    // today's date in UTC.
    EXPECT_EQ(given.until.size(), 10u);
    EXPECT_FALSE(qy::plan::lapsed(given.until, qy::plan::todayUtc()));
    EXPECT_EQ(given.endpoint, "127.0.0.1:51820");
    EXPECT_EQ(given.peers, service.peers());
    const auto seen = service.requests();
    // ASSERT rather than EXPECT, because the lines below index seen[0], which must exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/v1/vpn/grant");
    EXPECT_EQ(seen[0]["body"], c.body);
    EXPECT_EQ(header(seen[0], "content-type"), "application/json");
    EXPECT_EQ(header(seen[0], "authorization"), c.authorization);
  }
}

// Every row of the failure table, with the exact message the user reads.
TEST_F(ServersTest, EveryFailureCarriesItsExactMessage) {
  // Which exception type a row must raise. Among the grant rows, a 404 means not yet even when it
  // brings an error text, and so does a 200 whose body is empty, malformed or without an endpoint.
  // A caller can then tell waiting from a refusal by type, without reading the words.
  enum class Kind { refused, notYet };
  const std::string base = service.base();
  const auto exits = [&] { servers::exits(base); };
  const auto check = [&] { servers::check(base); };
  const auto grant = [&] { servers::grant(base, kKey, "", ""); };
  // Takes a real grant first, so the rules of the join rows must name the peers path; a rule on
  // the grant path would fail the row before join is reached.
  const auto join = [&] { servers::join(servers::grant(base, kKey, "", "")); };
  // Port 1 on the loopback address, where nothing is expected to listen, so the connection itself
  // fails and no HTTP status exists.
  const std::string closed = "https://127.0.0.1:1";
  // An answer complete but for its ciphertext. With the other fields in order, a refusal can only
  // come from the ciphertext a row adds.
  const json nearlyPlace = {
      {"address", "10.66.4.9/32"}, {"server_public_key", kKey}, {"dns", "10.66.4.1"}};
  const auto withCiphertext = [&](const json& ciphertext) {
    json answer = nearlyPlace;
    answer["kem_ciphertext"] = ciphertext;
    return answer;
  };
  // Dropping the single '=' leaves 1451 characters, no longer a multiple of four, which unbase64
  // refuses although all the data characters are there.
  std::string unpadded = base64Of(1088, 7);
  unpadded.pop_back();

  // One call and its expected failure. The control call changes the state of the reference
  // service, so the answer is its own; the rule replaces or distorts the answer on one path. A row
  // may use either, or neither when the arguments alone cause the failure.
  struct Row {
    std::string name;
    std::function<void()> act;
    json rule;            // misbehaviour of the call's path; null for none
    std::string control;  // a control call made first, as "what body"
    json controlBody;
    Kind kind;
    std::string message;
  };
  // A string "error" in a refusal is passed on word for word, even when empty. If it is missing or
  // not a string, the status is named instead: 402 with "error": 5 gives "our server said no
  // (402)". Redirects are not followed, so 302 is reported like any other refusal. An answer over
  // the size limit counts as no answer. For join, 503 means full, whatever its error text says.
  const std::vector<Row> rows = {
      {"exits unreachable", [&] { servers::exits(closed); }, nullptr, "", nullptr, Kind::refused,
       "our server could not be reached"},
      {"exits oversized",
       exits,
       {{"path", "/v1/vpn/exits"}, {"mode", "mib+1"}},
       "",
       nullptr,
       Kind::refused,
       "our server could not be reached"},
      {"exits error",
       exits,
       {{"path", "/v1/vpn/exits"}, {"status", 500}, {"error", "maintenance until noon"}},
       "",
       nullptr,
       Kind::refused,
       "maintenance until noon"},
      {"exits no error",
       exits,
       {{"path", "/v1/vpn/exits"}, {"status", 502}},
       "",
       nullptr,
       Kind::refused,
       "our server said no (502)"},
      {"exits number error",
       exits,
       {{"path", "/v1/vpn/exits"}, {"status", 402}, {"error", 5}},
       "",
       nullptr,
       Kind::refused,
       "our server said no (402)"},
      {"exits empty error",
       exits,
       {{"path", "/v1/vpn/exits"}, {"status", 403}, {"error", ""}},
       "",
       nullptr,
       Kind::refused,
       ""},
      {"exits redirect",
       exits,
       {{"path", "/v1/vpn/exits"}, {"mode", "redirect"}},
       "",
       nullptr,
       Kind::refused,
       "our server said no (302)"},
      {"exits not found, not JSON",
       exits,
       {{"path", "/v1/vpn/exits"}, {"status", 404}, {"body", "<html>"}},
       "",
       nullptr,
       Kind::refused,
       "our server said no (404)"},
      {"check unreachable", [&] { servers::check(closed); }, nullptr, "", nullptr, Kind::refused,
       "our server could not be reached"},
      {"check oversized",
       check,
       {{"path", "/v1/vpn/check"}, {"mode", "mib+1"}},
       "",
       nullptr,
       Kind::refused,
       "our server could not be reached"},
      {"check error",
       check,
       {{"path", "/v1/vpn/check"}, {"status", 500}, {"error", "down for a while"}},
       "",
       nullptr,
       Kind::refused,
       "down for a while"},
      {"check array",
       check,
       {{"path", "/v1/vpn/check"}, {"status", 503}, {"mode", "array"}},
       "",
       nullptr,
       Kind::refused,
       "our server said no (503)"},
      {"grant not ready", grant, nullptr, "ready", {{"ready", false}}, Kind::notYet, "not yet"},
      {"grant 404 with error",
       grant,
       {{"path", "/v1/vpn/grant"}, {"status", 404}, {"error", "wait"}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"grant unreachable", [&] { servers::grant(closed, kKey, "", ""); }, nullptr, "", nullptr,
       Kind::refused, "our server could not be reached"},
      {"grant oversized",
       grant,
       {{"path", "/v1/vpn/grant"}, {"mode", "mib+1"}},
       "",
       nullptr,
       Kind::refused,
       "our server could not be reached"},
      {"grant unknown file key", [&] { servers::grant(base, kKey, std::string(64, 'e'), ""); },
       nullptr, "", nullptr, Kind::refused, "this account key is not known"},
      {"grant no error",
       grant,
       {{"path", "/v1/vpn/grant"}, {"status", 429}},
       "",
       nullptr,
       Kind::refused,
       "our server said no (429)"},
      {"grant 200 empty",
       grant,
       {{"path", "/v1/vpn/grant"}, {"mode", "empty"}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"grant 200 malformed",
       grant,
       {{"path", "/v1/vpn/grant"}, {"mode", "malformed"}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"grant without endpoint",
       grant,
       {{"path", "/v1/vpn/grant"},
        {"json", {{"grant", "g"}, {"until", "2099-01-01"}, {"peers", service.peers()}}}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"grant with numeric endpoint",
       grant,
       {{"path", "/v1/vpn/grant"},
        {"json", {{"grant", "g"}, {"endpoint", 51820}, {"peers", service.peers()}}}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"grant with http peers",
       grant,
       {{"path", "/v1/vpn/grant"},
        {"json",
         {{"grant", "g"},
          {"endpoint", "a:1"},
          {"peers", "http://" + service.hostPort() + kPeersPath}}}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"grant with capitalised peers",
       grant,
       {{"path", "/v1/vpn/grant"},
        {"json",
         {{"grant", "g"},
          {"endpoint", "a:1"},
          {"peers", "HTTPS://" + service.hostPort() + kPeersPath}}}},
       "",
       nullptr,
       Kind::notYet,
       "not yet"},
      {"join full",
       join,
       nullptr,
       "capacity",
       {{"places", 0}},
       Kind::refused,
       "the tunnel's server is full"},
      {"join 503 with error",
       join,
       {{"path", kPeersPath}, {"status", 503}, {"error", "busy"}},
       "",
       nullptr,
       Kind::refused,
       "the tunnel's server is full"},
      {"join unreachable",
       [&] {
         // The grant is built by hand in the order grant, until, endpoint, peers. Only its peers
         // address is dead, so the message has to name the tunnel's server and not ours.
         servers::join({"g", "2099-01-01", "a:1", closed});
       },
       nullptr, "", nullptr, Kind::refused, "the tunnel's server could not be reached"},
      {"join oversized",
       join,
       {{"path", kPeersPath}, {"mode", "mib+1"}},
       "",
       nullptr,
       Kind::refused,
       "the tunnel's server could not be reached"},
      {"join unknown grant",
       [&] {
         // The address is real but the grant was never issued. No rule is set, so the words come
         // from the reference service itself.
         servers::join({"nope", "2099-01-01", "a:1", service.peers()});
       },
       nullptr, "", nullptr, Kind::refused, "this grant is not known"},
      {"join error",
       join,
       {{"path", kPeersPath}, {"status", 500}, {"error", "no room at the inn"}},
       "",
       nullptr,
       Kind::refused,
       "no room at the inn"},
      {"join no error",
       join,
       {{"path", kPeersPath}, {"status", 500}, {"mode", "malformed"}},
       "",
       nullptr,
       Kind::refused,
       "the tunnel's server said no (500)"},
      {"join redirect",
       join,
       {{"path", kPeersPath}, {"mode", "redirect"}},
       "",
       nullptr,
       Kind::refused,
       "the tunnel's server said no (302)"},
  };
  const std::string unusable = "the tunnel's server answered something we will not use";
  // The ciphertext rows share everything but their value, so they are generated into a copy of the
  // table.
  std::vector<Row> all = rows;
  // The lengths 1087, 1088 and 1089 all encode to 1452 characters, so the length of the text
  // cannot tell them apart; the decoded bytes must be counted. The other values fail by being far
  // too short, by lost padding, by a trailing newline and by a character outside the alphabet.
  // They all get the same message.
  for (const json& ciphertext :
       {json("AAAA"), json(base64Of(1087, 7)), json(base64Of(1089, 7)), json(unpadded),
        json(base64Of(1088, 7) + "\n"), json("!" + base64Of(1088, 7).substr(1))}) {
    all.push_back({"join ciphertext " + ciphertext.dump().substr(0, 12),
                   join,
                   {{"path", kPeersPath}, {"json", withCiphertext(ciphertext)}},
                   "",
                   nullptr,
                   Kind::refused,
                   unusable});
  }

  for (const auto& row : all) {
    SCOPED_TRACE(row.name);
    // Undoes the last row's state, such as no places left, before this row's control call and rule
    // are applied. The rows already hold addresses of the service, so a reset must leave it on the
    // same port.
    service.reset();
    if (!row.control.empty()) service.control("POST", row.control, row.controlBody);
    if (!row.rule.is_null()) service.misbehave(row.rule);
    // Handlers are tried in order, so NotYet stays first in case it is also a Refused. Any other
    // exception leaves the loop and fails the test, and the remaining rows are not run.
    try {
      row.act();
      // Not fatal, so the rows after this one are still checked.
      ADD_FAILURE() << "nothing was thrown";
    } catch (const servers::NotYet& e) {
      EXPECT_EQ(row.kind, Kind::notYet);
      EXPECT_EQ(std::string(e.what()), row.message);
    } catch (const servers::Refused& e) {
      EXPECT_EQ(row.kind, Kind::refused);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// Runs the whole exchange: grant, then join with a fresh public key, to which the service answers
// with a ciphertext. Both ends must arrive at the same secret, though it is never compared on the
// wire.
TEST_F(ServersTest, JoinAgreesWithTheSecretTheServiceEncapsulated) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    service.clear();
    const auto given = servers::grant(service.base(), kKey, "", "nl-ams");
    const qy::Place place = servers::join(given);
    // The service is asked for the secret it holds for this grant. 44 characters are the Base64 of
    // 32 bytes, the size of a WireGuard preshared key.
    EXPECT_EQ(place.presharedKey, service.secret(given.grant));
    EXPECT_EQ(place.presharedKey.size(), 44u);
    EXPECT_TRUE(qy::plan::valid(place));
    EXPECT_EQ(place.address, "10.66.4." + std::to_string(2 + round) + "/32");
    EXPECT_EQ(place.serverPublicKey,
              service.control("GET", "state").at("serverPublicKey").get<std::string>());
    EXPECT_EQ(place.dns, "10.66.4.1");
    // The endpoint, grant and date do not come from the join answer; join copies them over from
    // the grant it was given.
    EXPECT_EQ(place.endpoint, given.endpoint);
    EXPECT_EQ(place.grant, given.grant);
    EXPECT_EQ(place.until, given.until);

    const auto seen = service.requests();
    // The grant call is seen[0] and the join seen[1], since the record was cleared at the start of
    // the round.
    ASSERT_EQ(seen.size(), 2u);
    const json& q = seen[1];
    EXPECT_EQ(q["method"], "POST");
    EXPECT_EQ(q["path"], kPeersPath);
    EXPECT_EQ(header(q, "authorization"), json());
    EXPECT_EQ(header(q, "content-type"), "application/json");
    const json body = json::parse(q["body"].get<std::string>());
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body["grant"], given.grant);
    const auto kem = qy::keys::unbase64(body["kem"].get<std::string>());
    ASSERT_TRUE(kem);
    EXPECT_EQ(kem->size(), 1184u);
    // Parsing has shown the values are right; rebuilding the text also fixes the member order and
    // the lack of spaces.
    EXPECT_EQ(q["body"], R"({"grant":")" + given.grant + R"(","kem":")" +
                             body["kem"].get<std::string>() + "\"}");
  }
}

// Having no ciphertext is allowed and yields no preshared key, while a non-empty string that does
// not decode to 1088 bytes is refused in the table above. The unknown member "x" is ignored.
TEST_F(ServersTest, JoinWithoutCiphertextGivesAnEmptyPresharedKey) {
  // Absent, empty, a number and null all read as no ciphertext.
  for (const std::optional<json>& ciphertext :
       {std::optional<json>(), std::optional<json>(""), std::optional<json>(1088),
        std::optional<json>(json())}) {
    SCOPED_TRACE(ciphertext ? ciphertext->dump() : "absent");
    service.reset();
    json answer = {
        {"address", "10.66.9.9/32"}, {"server_public_key", kKey}, {"dns", "1.1.1.1"}, {"x", 1}};
    // An empty optional leaves the member out, whereas an optional holding json() sends it as
    // null. The two must stay distinct here for both cases to be tried.
    if (ciphertext) answer["kem_ciphertext"] = *ciphertext;
    service.misbehave({{"path", kPeersPath}, {"json", answer}});
    const auto given = servers::grant(service.base(), kKey, "", "");
    const qy::Place place = servers::join(given);
    EXPECT_EQ(place.presharedKey, "");
    EXPECT_EQ(place.address, "10.66.9.9/32");
    EXPECT_EQ(place.serverPublicKey, kKey);
    EXPECT_EQ(place.dns, "1.1.1.1");
    EXPECT_EQ(place.grant, given.grant);
  }
  // Fields of the wrong type count as absent; join leaves judging the place to the engine.
  service.reset();
  service.misbehave({{"path", kPeersPath},
                     {"json", {{"address", 5}, {"dns", {1}}, {"server_public_key", true}}}});
  const qy::Place odd = servers::join(servers::grant(service.base(), kKey, "", ""));
  // The joined string is empty only if each of the four fields is, so one comparison covers them.
  EXPECT_EQ(odd.address + odd.dns + odd.serverPublicKey + odd.presharedKey, "");
}

// The two fields are read independently, and a body that cannot be used gives "" and false instead
// of an exception.
TEST_F(ServersTest, CheckReportsTheAddressSeenAndOnlyABooleanTunnel) {
  service.clear();
  const auto real = servers::check(service.base());
  // The test connects over loopback, so this is the address the service sees, and it lies outside
  // the tunnel.
  EXPECT_EQ(real.address, "127.0.0.1");
  EXPECT_FALSE(real.tunnel);
  // A GET with nothing of the user's: no body, no credential.
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], "/v1/vpn/check");
  EXPECT_EQ(sent[0]["bodySize"], 0);
  EXPECT_EQ(header(sent[0], "authorization"), json());
  EXPECT_EQ(header(sent[0], "content-type"), json());
  EXPECT_EQ(header(sent[0], "content-length"), json());
  EXPECT_EQ(header(sent[0], "user-agent"), "Quillory-desktop/1");
  struct Case {
    std::string body, address;
    bool tunnel;
  };
  // Only the JSON value true counts as being in the tunnel; "true" and 1 do not, so a sloppy
  // answer never claims protection. A wrong address type blanks the address alone:
  // {"address":7,"tunnel":true} still reports the tunnel.
  const std::vector<Case> cases = {
      {R"({"address":"10.66.4.2","tunnel":true})", "10.66.4.2", true},
      {R"({"address":"10.66.4.2","tunnel":"true"})", "10.66.4.2", false},
      {R"({"address":"10.66.4.2","tunnel":1})", "10.66.4.2", false},
      {R"({"address":7,"tunnel":true})", "", true},
      {R"({"address":"1.2.3.4"})", "1.2.3.4", false},
      {"[true]", "", false},
      {"", "", false},
      {"{\"address\":\"1.2.3.4\",", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service.control("POST", "behave");
    service.misbehave({{"path", "/v1/vpn/check"}, {"body", c.body}});
    const auto seen = servers::check(service.base());
    EXPECT_EQ(seen.address, c.address);
    EXPECT_EQ(seen.tunnel, c.tunnel);
  }
}

// With a single place on the server, a second join can succeed only after leave has really freed
// the first.
TEST_F(ServersTest, LeaveGivesThePlaceBackAndNeverComplains) {
  service.control("POST", "capacity", {{"places", 1}});
  const auto first = servers::grant(service.base(), kKey, "", "");
  servers::join(first);
  const auto second = servers::grant(service.base(), kKey, "", "");
  EXPECT_THROW(servers::join(second), servers::Refused);  // full

  service.clear();
  servers::leave(first.peers, first.grant);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "DELETE");
  EXPECT_EQ(seen[0]["path"], kPeersPath);
  EXPECT_EQ(seen[0]["body"], R"({"grant":")" + first.grant + "\"}");
  EXPECT_EQ(header(seen[0], "authorization"), json());
  EXPECT_EQ(service.control("GET", "state").at("places").size(), 0u);
  // The same grant that was refused for want of room works now, so a full server does not use it
  // up.
  EXPECT_NO_THROW(servers::join(second));  // the freed place is taken

  // Addresses that are not https send nothing.
  service.clear();
  for (const std::string& peers :
       {std::string(), "http://" + service.hostPort() + kPeersPath,
        "HTTPS://" + service.hostPort() + kPeersPath, " " + service.peers()}) {
    servers::leave(peers, second.grant);
  }
  EXPECT_EQ(service.requests(), json::array());
  // Counting connections catches more than counting requests: a connection opened and then dropped
  // without a request would show up here.
  EXPECT_EQ(service.connections(), 0);

  // Refusals, garbage and no answer at all are all ignored.
  for (const json& rule : {json{{"status", 500}, {"error", "no"}}, json{{"mode", "mib+1"}},
                           json{{"mode", "malformed"}}, json{{"mode", "redirect"}}}) {
    SCOPED_TRACE(rule.dump());
    service.control("POST", "behave");
    // The loop's rule is const, so the path is added to a copy.
    json r = rule;
    r["path"] = kPeersPath;
    service.misbehave(r);
    EXPECT_NO_THROW(servers::leave(service.peers(), second.grant));
  }
  EXPECT_NO_THROW(servers::leave("https://127.0.0.1:1/v1/tunnel/peers", second.grant));
}

TEST_F(ServersTest, ValuesThatAreNotUtf8FailBeforeAnythingIsSent) {
  const std::string bad = "caf\xe9";
  // Returns the id of the json type_error that act raises, or 0 if it raises nothing. Other
  // exceptions pass through and fail the test.
  const auto jsonError = [](const std::function<void()>& act) {
    try {
      act();
    } catch (const nlohmann::json::type_error& e) {
      return e.id;
    }
    return 0;
  };
  // 316 is the id nlohmann::json uses for invalid UTF-8 when writing text. The byte E9 opens a
  // three-byte sequence that "caf\xe9" never finishes. The body is written out before connecting,
  // hence no request and no connection below.
  EXPECT_EQ(jsonError([&] { servers::grant(service.base(), bad, "", ""); }), 316);
  EXPECT_EQ(jsonError([&] { servers::join({bad, "2099-01-01", "a:1", service.peers()}); }), 316);
  // An exit that is not valid UTF-8 is no valid exit id, so it is left out instead.
  EXPECT_EQ(service.requests(), json::array());
  EXPECT_EQ(service.connections(), 0);
  // Giving a place back reports nothing, this included.
  EXPECT_NO_THROW(servers::leave(service.peers(), bad));
  // The failure is swallowed, but it still happens before sending, so nothing half-made reaches
  // the service.
  EXPECT_EQ(service.requests(), json::array());
}

}  // namespace
