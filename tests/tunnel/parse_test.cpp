// What the network tools print, and what the tunnels read from it.
#include "tunnel/parse.h"

#include <gtest/gtest.h>

namespace qy {
namespace {

// Checks the parsers that read the text printed by ifconfig, ip, scutil and nmcli and answer one
// yes-or-no question about a tunnel. The two address parsers run through tables of Listing rows,
// each pairing a whole tool output with the expected answer; the scutil and nmcli parsers are
// checked call by call. No tool is started, so the results do not depend on the machine. Empty
// text and error messages must give false, since a tool that fails prints just that.
struct Listing {
  const char* why;
  std::string text;
  bool up;
};

// An interface line sets the current name and the indented inet lines below it belong to that
// name. The answer is true when a name beginning with utun owns an address beginning with 10.66.
TEST(UtunCarries1066, ReadsMacIfconfig) {
  const std::string en0 =
      "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
      "\toptions=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
      "\tether 3c:22:fb:00:00:01\n"
      "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
      "\tstatus: active\n";
  const std::string utun3 =
      "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n"
      "\tinet 10.66.12.7 --> 10.66.12.7 netmask 0xffffffff\n";
  const Listing cases[] = {
      {"a utun with a 10.66 address", en0 + utun3, true},
      {"utun first", utun3 + en0, true},
      {"nothing at all", "", false},
      {"only another interface holds 10.66", "en5: flags=8863<UP> mtu 1500\n\tinet 10.66.1.2 netmask 0xffffff00\n",
       false},
      {"10.66 on en0 then a utun without it",
       "en0: flags=1\n\tinet 10.66.1.2 netmask 0xffffff00\nutun0: flags=2\n\tinet 10.0.0.1 --> 10.0.0.1\n", false},
      {"a utun with only IPv6", "utun0: flags=8051<UP> mtu 1380\n\tinet6 fe80::1%utun0 prefixlen 64\n", false},
      {"10.660 is not 10.66.", "utun1: flags=1\n\tinet 10.660.1.1 --> 10.660.1.1\n", false},
      {"an address line before any interface", "\tinet 10.66.0.1 netmask 0xffffffff\nutun9: flags=1\n", false},
      {"space indentation counts as well", "utun4: flags=1\n        inet 10.66.0.2  netmask 255.255.255.255\n", true},
      {"CRLF lines", "utun0: flags=1\r\n\tinet 10.66.0.1 --> 10.66.0.1\r\n", true},
      {"no final LF", "utun2: flags=1\n\tinet 10.66.3.4", true},
      {"a name without a colon", "utun5\n\tinet 10.66.3.4\n", true},
      {"an interface after utun resets the name", "utun0: flags=1\nbridge0: flags=2\n\tinet 10.66.0.1\n", false},
      {"unexpected text", "ifconfig: command not found\n", false},
  };
  for (const Listing& c : cases) EXPECT_EQ(utunCarries1066(c.text), c.up) << c.why;
}

TEST(InterfaceCarries1066, ReadsIpAddrOneLineOutput) {
  // The doubled backslash is a single one in the text: in one-line mode ip prints it where a line
  // break would stand.
  const std::string lo = "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n";
  // This address lies in 10.66 too, so a parser that ignored the interface name would wrongly
  // answer true for lo + eth.
  const std::string eth = "2: eth0    inet 10.66.9.9/24 brd 10.66.9.255 scope global eth0\\       valid_lft forever\n";
  const std::string ours =
      "7: quillory    inet 10.66.1.2/32 scope global quillory\\       valid_lft forever preferred_lft forever\n";
  const Listing cases[] = {
      {"ours among others", lo + eth + ours, true},
      {"ours alone without a final LF", ours.substr(0, ours.size() - 1), true},
      {"nothing at all", "", false},
      {"10.66 on another interface", lo + eth, false},
      {"ours outside 10.66.0.0/16", "7: quillory    inet 10.67.1.2/32 scope global quillory\n", false},
      {"ours with 10.6.6.1", "7: quillory    inet 10.6.6.1/32 scope global quillory\n", false},
      {"a name that only begins with ours", "8: quillory2    inet 10.66.1.2/32 scope global quillory2\n", false},
      {"a peer suffix", "9: quillory@if3    inet 10.66.0.1/32 scope global quillory\n", true},
      {"no prefix length", "7: quillory    inet 10.66.255.255 scope global quillory\n", true},
      {"an address that is not one", "7: quillory    inet 10.66.300.1/32 scope global\n", false},
      {"three parts", "7: quillory    inet 10.66.1/32 scope global\n", false},
      {"inet6 only", "7: quillory    inet6 fd00::2/128 scope global\n", false},
      {"no colon", "quillory inet 10.66.0.1/32\n", false},
      {"a tab before inet", "7: quillory\tinet 10.66.0.1/32\n", true},
      {"unexpected text", "Object \"addr\" is unknown, try \"ip help\".\n", false},
      {"a colon and nothing more", "7:", false},
      {"inet with nothing after it", "7: quillory    inet ", false},
  };
  for (const Listing& c : cases) EXPECT_EQ(interfaceCarries1066(c.text, "quillory"), c.up) << c.why;
}

TEST(Scutil, ConnectedOnlyWhenTheStatusBeginsWithConnected) {
  EXPECT_TRUE(scutilConnected("Connected\nExtended Status <dictionary> {\n"));
  EXPECT_TRUE(scutilConnected("Connected"));
  // Matching is case-sensitive and starts at the first character, so a leading space is enough to
  // fail.
  for (const char* status :
       {"Connecting\n", "Disconnected\n", "Disconnecting\n", "", " Connected\n", "connected\n", "No service\n"}) {
    EXPECT_FALSE(scutilConnected(status)) << status;
  }
}

TEST(Scutil, ListsTheServiceOnlyUnderItsExactName) {
  // The service is listed as disconnected here: being listed does not depend on being connected.
  const std::string line = "* (Disconnected)   1F2E3D4C-0000 VPN (com.wireguard.macos) ";
  EXPECT_TRUE(scutilListed("Available network connection services in the current set (*=enabled):\n" + line +
                               "\"Quillory\"      [VPN/com.wireguard.macos]\n",
                           "Quillory"));
  // The closing quote must follow the name directly, or a longer name with the same beginning
  // would match.
  EXPECT_FALSE(scutilListed(line + "\"Quillory Home\"      [VPN/com.wireguard.macos]\n", "Quillory"));
  EXPECT_FALSE(scutilListed(line + "\"quillory\"      [VPN/x]\n", "Quillory"));
  EXPECT_FALSE(scutilListed("", "Quillory"));
}

TEST(Nmcli, ActivatedOnlyForThatExactState) {
  EXPECT_TRUE(nmActivated("GENERAL.STATE:activated\n"));
  EXPECT_TRUE(nmActivated("activated"));
  // Deactivated ends with the wanted word and activated-ish begins with it, so neither a search
  // nor a prefix test would do; the whole value has to be equal.
  for (const char* state : {"GENERAL.STATE:activating\n", "GENERAL.STATE:deactivated\n", "", "\n",
                            "Error: Quillory - no such connection profile.\n", "GENERAL.STATE:activated-ish\n"}) {
    EXPECT_FALSE(nmActivated(state)) << state;
  }
}

TEST(Nmcli, ListsTheConnectionOnlyUnderItsExactName) {
  EXPECT_TRUE(nmListed("Wired connection 1\nQuillory\nlo\n", "Quillory"));
  EXPECT_TRUE(nmListed("Quillory", "Quillory"));
  EXPECT_FALSE(nmListed("Quillory Home\n", "Quillory"));
  EXPECT_FALSE(nmListed("quillory\n", "Quillory"));
  // Lines are compared untrimmed, so a leading space makes another name.
  EXPECT_FALSE(nmListed(" Quillory\n", "Quillory"));
  EXPECT_FALSE(nmListed("", "Quillory"));
}

}  // namespace
}  // namespace qy
