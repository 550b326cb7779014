// The Linux built-in path against the reference service: the real download, the saved
// profile, and the import the user is offered, done by a scripted nmcli that hands the
// file to WireGuard's own reader (NetworkManager itself needs a kernel WireGuard module).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "scripted_runner.h"
#include "service/failures.h"
#include "storage/keys.h"
#include "tests/service/refservice.h"
#include "tunnel/linux.h"

namespace qy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The real system, except that /usr/bin/nmcli is the script in folder.
class ScriptedNmcli : public ProcessRunner {
public:
  explicit ScriptedNmcli(fs::path folder) : folder_(std::move(folder)) {}
  Outcome run(const std::vector<std::string>& args) override {
    std::vector<std::string> line = args;
    if (!line.empty() && line[0] == "/usr/bin/nmcli") line[0] = (folder_ / "nmcli").string();
    return ProcessRunner::run(line);
  }
  bool executable(const std::string& path) override {
    return path == "/usr/bin/nmcli" || ProcessRunner::executable(path);
  }

private:
  fs::path folder_;
};

// NetworkManager as far as the path uses it: the import reads the file as wg-quick does
// and keeps the connection's name; up and down flip its state.
void writeNmcli(const fs::path& folder) {
  const std::string state = sq((folder / "state").string());
  fs::create_directories(folder / "state");
  test::writeFile(folder / "nmcli",
                  "#!/bin/sh\n"
                  "state=" + state + "\n"
                  "echo \"$*\" >> \"$state/calls\"\n"
                  "case \"$*\" in\n"
                  "  '-t -f NAME connection show') cat \"$state/names\" 2>/dev/null ;;\n"
                  "  'connection import type wireguard file '*)\n"
                  "    [ $# -eq 6 ] || exit 2\n"
                  "    wg-quick strip \"$6\" > \"$state/stripped\" || exit 1\n"
                  // What is left for wg itself: sections and the keys it knows, nothing else.
                  "    if grep -Evx '\\[(Interface|Peer)\\]|(PrivateKey|ListenPort|FwMark|PublicKey|PresharedKey|"
                  "AllowedIPs|Endpoint|PersistentKeepalive) = [^ ].*|' \"$state/stripped\" >&2; then\n"
                  "      echo 'Error: not a WireGuard configuration' >&2; exit 1\n"
                  "    fi\n"
                  "    basename \"$6\" .conf >> \"$state/names\"\n"
                  "    echo \"Connection '$(basename \"$6\" .conf)' successfully added.\" ;;\n"
                  "  '-t -f GENERAL.STATE connection show Quillory') [ -f \"$state/up\" ] && "
                  "echo GENERAL.STATE:activated ;;\n"
                  "  '--wait 0 connection up Quillory') touch \"$state/up\" ;;\n"
                  "  'connection down Quillory') rm -f \"$state/up\" ;;\n"
                  "  *) echo \"Error: not scripted: $*\" >&2; exit 2 ;;\n"
                  "esac\n");
  fs::permissions(folder / "nmcli", fs::perms::owner_all);
}

std::string valueOf(const std::string& conf, const std::string& key) {
  const std::size_t at = conf.find("\n" + key + " = ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 4;
  return conf.substr(start, conf.find('\n', start) - start);
}

TEST(BuiltInLinuxService, DownloadsARealProfileThatTheOfferedImportAccepts) {
  // wg-quick strip, like every wg-quick command, wants root (it would call sudo).
  if (::geteuid() != 0) GTEST_SKIP() << "wg-quick strip needs root";
  ASSERT_EQ(::access("/usr/bin/wg-quick", X_OK), 0) << "wg-quick is not installed (Debian: wireguard-tools)";
  test::RefService service;
  test::TempHome home("it's a $HOME dir");
  const fs::path tools = home.root() / "nm";
  writeNmcli(tools);
  ScriptedNmcli runner(tools);
  // No WireGuard tools where the path looks: the built-in path serves.
  LinuxTunnel tunnel(runner, serviceFetch(), service.base(), {"/nonexistent"});
  ASSERT_EQ(tunnel.missing(), "");
  ASSERT_FALSE(tunnel.wantsPlan());

  const fs::path profile = home.dataDir() / "Quillory.conf";
  std::string offer;
  try {
    tunnel.start("");
    FAIL() << "no failure";
  } catch (const servers::Refused& refused) {
    offer = refused.what();
  }
  const std::string before = "one step is left. Install the Quillory tunnel in NetworkManager by running ";
  const std::string after = " in a terminal. Then click the bead again.";
  ASSERT_EQ(offer.rfind(before, 0), 0u) << offer;
  ASSERT_TRUE(offer.ends_with(after)) << offer;
  const std::string command = offer.substr(before.size(), offer.size() - before.size() - after.size());
  EXPECT_EQ(command, "nmcli connection import type wireguard file " + sq(profile.string()));

  // What came down is a place the service keeps, with its own key pair and a preshared key.
  const json requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/download/linux-vpn");
  EXPECT_TRUE(test::header(requests[0], "authorization").is_null());
  const std::string conf = test::readFile(profile);
  struct stat info {};
  ASSERT_EQ(::stat(profile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const json state = service.control("GET", "state");
  const std::string ours = keys::publicKey(valueOf(conf, "PrivateKey")).value_or("?");
  bool kept = false;
  for (const auto& [grant, place] : state["places"].items()) {
    if (place["key"] != ours) continue;
    kept = true;
    EXPECT_EQ(valueOf(conf, "Address"), place["address"].get<std::string>() + "/32");
    EXPECT_EQ(valueOf(conf, "PresharedKey"), place["presharedKey"].get<std::string>());
  }
  EXPECT_TRUE(kept) << conf;
  EXPECT_EQ(valueOf(conf, "PublicKey"), state["serverPublicKey"].get<std::string>());

  // The user's step, through a shell as they would type it, with the scripted nmcli first.
  const Outcome imported =
      run({"/bin/sh", "-c", "PATH=" + sq(tools.string()) + ":/usr/bin:/bin:/usr/sbin:/sbin; " + command});
  ASSERT_EQ(imported.code, 0) << imported.output;
  EXPECT_EQ(imported.output, "Connection 'Quillory' successfully added.\n");
  const std::string stripped = test::readFile(tools / "state/stripped");
  EXPECT_NE(stripped.find("PrivateKey = " + valueOf(conf, "PrivateKey")), std::string::npos) << stripped;
  EXPECT_EQ(stripped.find("Address"), std::string::npos) << "wg-quick took its own lines: " << stripped;

  // The next click finds the connection and starts it, without another download.
  service.clear();
  EXPECT_NO_THROW(tunnel.start(""));
  EXPECT_TRUE(tunnel.up());
  EXPECT_TRUE(service.requests().empty());
  tunnel.forget();
  EXPECT_FALSE(tunnel.up());
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace qy
