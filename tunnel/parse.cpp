// Line readers for ifconfig, ip, scutil and nmcli output.
#include "tunnel/parse.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tunnel/process.h"

namespace qy {
namespace {

// Calls visit(line) for each LF-separated line, the last one even without its LF,
// until visit answers true.
template <typename Visit>
bool anyLine(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (visit(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool in1066(std::string_view address) {
  const std::string text(address);
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  const std::uint32_t host = ntohl(parsed.s_addr);
  return (host & 0xFFFF0000u) == 0x0A420000u;
}

}  // namespace

bool utunCarries1066(const std::string& ifconfig) {
  std::string_view current;
  return anyLine(ifconfig, [&](std::string_view line) {
    if (!line.empty() && !isBlank(line[0])) current = line.substr(0, line.find(':'));
    return current.starts_with("utun") && line.find("inet 10.66.") != std::string_view::npos;
  });
}

bool interfaceCarries1066(const std::string& listing, const std::string& name) {
  // "4: quillory    inet 10.66.1.2/32 scope global quillory\       valid_lft …"
  return anyLine(listing, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t at = colon + 1;
    while (at < line.size() && isBlank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    std::string_view ifname = line.substr(at, end - at);
    ifname = ifname.substr(0, ifname.find('@'));  // "veth0@if3" names veth0
    if (ifname != name) return false;
    const std::size_t inet = line.find("inet ", end);
    if (inet == std::string_view::npos || !isBlank(line[inet - 1])) return false;
    std::size_t from = inet + 5;
    while (from < line.size() && isBlank(line[from])) ++from;
    std::size_t to = from;
    while (to < line.size() && line[to] != '/' && !isBlank(line[to])) ++to;
    return in1066(line.substr(from, to - from));
  });
}

bool scutilConnected(const std::string& status) { return status.starts_with("Connected"); }

bool scutilListed(const std::string& list, const std::string& name) {
  return list.find('"' + name + '"') != std::string::npos;
}

bool nmActivated(const std::string& state) {
  return anyLine(state, [](std::string_view line) { return line == "GENERAL.STATE:activated" || line == "activated"; });
}

bool nmListed(const std::string& names, const std::string& name) {
  return anyLine(names, [&](std::string_view line) { return line == name; });
}

std::string wgQuickError(const std::string& output) {
  std::vector<std::string_view> lines;
  anyLine(output, [&](std::string_view line) {
    lines.push_back(line);
    return false;
  });
  // wg-quick's own progress, and wireguard-go's boxed notice that it runs in user space.
  const auto progress = [](std::string_view line) {
    return line.starts_with("[#] ") || line.starts_with("[!] ") || line.starts_with("[+] ") ||
           line.starts_with("\u250c") || line.starts_with("\u2502") || line.starts_with("\u2514");
  };
  std::optional<std::size_t> error;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (progress(lines[i])) continue;
    std::size_t next = i;
    while (next < lines.size() && !progress(lines[next])) ++next;
    // Words that wg-quick answers with a notice are what it got past: without the kernel
    // module, ip's "Error: Unknown device type." comes before the fall back to wireguard-go.
    if (next == lines.size() || !lines[next].starts_with("[!] ")) {
      error = static_cast<std::size_t>(lines[i].data() - output.data());
    }
    i = next;
  }
  return firstLine(error ? output.substr(*error) : std::string());
}

}  // namespace qy
