// Echo requests at a steady pace, counted by sequence number, for measuring a break in a
// tunnel. The socket is never bound: every request takes the source address the routes
// give at the time it is sent, so a tunnel whose address changes is not blamed for a
// source fixed at the start. Needs root (a raw ICMP socket) and IPv4.
#pragma once
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qy::test {

struct Pings {
  int sent = 0;
  int answered = 0;
  std::vector<int> lost;  // sequence numbers without an answer
};

// Sends count requests to address, one every interval, then waits linger for late answers.
inline Pings ping(const std::string& address, int count, std::chrono::milliseconds interval,
                  std::chrono::milliseconds linger = std::chrono::milliseconds(1000)) {
  using Clock = std::chrono::steady_clock;
  Pings pings;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return pings;
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return pings;
  const auto checksum = [](const void* data, std::size_t size) {
    std::uint32_t sum = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2 != 0) sum += static_cast<std::uint32_t>(bytes[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
  };
  const auto id = static_cast<std::uint16_t>(::getpid() ^ reinterpret_cast<std::uintptr_t>(&pings));
  std::vector<bool> answered(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  const auto end = start + interval * count + linger;
  for (;;) {
    const auto now = Clock::now();
    if (pings.sent < count && now >= start + interval * pings.sent) {
      icmphdr request{};
      request.type = ICMP_ECHO;
      request.un.echo.id = htons(id);
      request.un.echo.sequence = htons(static_cast<std::uint16_t>(pings.sent));
      request.checksum = checksum(&request, sizeof request);
      ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++pings.sent;
      continue;
    }
    if (pings.sent == count && now >= end) break;
    const auto next = pings.sent < count ? start + interval * pings.sent : end;
    pollfd in{fd, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (::poll(&in, 1, static_cast<int>(wait > 0 ? wait : 0)) <= 0) continue;
    char packet[1500];
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(packet);
    const std::size_t header = ip->ihl * 4u;
    if (static_cast<std::size_t>(n) < header + sizeof(icmphdr)) continue;
    const auto* reply = reinterpret_cast<const icmphdr*>(packet + header);
    if (reply->type != ICMP_ECHOREPLY || ntohs(reply->un.echo.id) != id) continue;
    const int sequence = ntohs(reply->un.echo.sequence);
    if (sequence < count && !answered[static_cast<std::size_t>(sequence)]) {
      answered[static_cast<std::size_t>(sequence)] = true;
      ++pings.answered;
    }
  }
  ::close(fd);
  for (int i = 0; i < count; ++i) {
    if (!answered[static_cast<std::size_t>(i)]) pings.lost.push_back(i);
  }
  return pings;
}

}  // namespace qy::test
