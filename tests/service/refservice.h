// The reference service run as a child process for one test: a real HTTPS server on
// 127.0.0.1 with a fresh port and a test CA, driven through its test-control API.
#pragma once
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qy::test {

class RefService {
public:
  // Starts `node tools/refservice/server.js` with the extra arguments and waits for its
  // first line. With trust set, qy::http trusts its CA from now on.
  explicit RefService(const std::vector<std::string>& args = {}, bool trust = true);
  ~RefService();
  RefService(const RefService&) = delete;
  RefService& operator=(const RefService&) = delete;

  const std::string& base() const { return base_; }          // "https://127.0.0.1:PORT"
  const std::string& ca() const { return ca_; }              // the test CA's PEM file
  const std::string& fileKey() const { return fileKey_; }    // a file key the service knows
  const std::string& peers() const { return peers_; }        // the tunnel server's address
  const std::string& hostPort() const { return hostPort_; }  // "127.0.0.1:PORT"
  int port() const;

  // One call of the control API ("/_test/" + what); raises unless it answers 200.
  nlohmann::json control(const std::string& method, const std::string& what,
                         const nlohmann::json& body = nullptr) const;

  nlohmann::json requests() const;  // what it received, oldest first
  int connections() const;          // connections it accepted, harness's own excluded
  void clear() const;               // forgets both
  void reset() const;               // everything back as at start
  void misbehave(const nlohmann::json& rule) const;
  std::string secret(const std::string& grant) const;  // the encapsulated secret, Base64
  nlohmann::json state() const;                        // grants, places, ended places, clock

  // The service's clock: {"now","nowMs","today","offsetMs"}. It is the system's clock plus an offset;
  // setting it answers the clock as set, after ending every place whose day is now over.
  nlohmann::json clock() const;
  nlohmann::json setClockOffset(long long offsetMs) const;
  nlohmann::json setClockTo(const std::string& isoNow) const;  // e.g. "2030-01-01T23:59:58Z"
  // Takes the place's WireGuard peer off the tunnel's server; the service still holds the place.
  void drop(const std::string& grant) const;

private:
  void stop() noexcept;

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string base_, ca_, token_, fileKey_, peers_, hostPort_, address_;
};

// A header of a recorded request, or nullptr when it was not sent.
nlohmann::json header(const nlohmann::json& request, const std::string& lowerName);

// The date text (YYYY-MM-DD, UTC) `days` days after `day`, as places' `until` days are written.
std::string shiftDay(const std::string& day, int days);

}  // namespace qy::test
