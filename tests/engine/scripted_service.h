// The service and the tunnel's server played by the test itself, in place of the network:
// each request is recorded and answered from a table the test fills. For answers the
// reference service cannot give (fields near the 1 MiB cap) and for fuzzing.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "service/http.h"

namespace qy::testing {

struct ScriptedService {
  struct Request {
    std::string method, url, body, bearer;
  };
  // Answers by "METHOD url"; anything not listed gets no answer (status 0).
  std::map<std::string, http::Response> answers;
  std::vector<Request> requests;

  // "METHOD url" of every request so far.
  std::vector<std::string> routes() const {
    std::vector<std::string> list;
    for (const Request& r : requests) list.push_back(r.method + " " + r.url);
    return list;
  }

  static ScriptedService*& current() {
    static ScriptedService* serving = nullptr;
    return serving;
  }

  ScriptedService() {
    current() = this;
    http::useExchange(&exchange);
  }
  ~ScriptedService() {
    http::useExchange(nullptr);
    current() = nullptr;
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

private:
  static http::Response exchange(const std::string& method, const std::string& url,
                                 const std::string& body, const std::string& bearer) {
    ScriptedService* s = current();
    s->requests.push_back({method, url, body, bearer});
    const auto found = s->answers.find(method + " " + url);
    return found == s->answers.end() ? http::Response{} : found->second;
  }
};

}  // namespace qy::testing
