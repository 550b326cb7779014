// A tunnel that records what it is asked and can be told to fail; the real paths need root.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

namespace qy::testing {

class RecordingTunnel : public Tunnel {
public:
  std::string missingText;
  std::string link;
  bool running = false;
  bool plan = true;
  std::function<void(const std::string&)> onStart;  // may throw
  std::function<void()> onStop;
  std::function<void()> onForget;
  std::function<void(const std::string&)> onRenew;  // may throw

  std::vector<std::string> renewed;  // the texts renew was given
  std::optional<Traffic> counters;   // the interface's, while there is one
  bool left = true;                  // leftUp's answer while running

  mutable std::vector<std::string> calls;  // operation names, in order
  std::vector<std::string> started;        // the texts start was given

  std::string missing() const override {
    note("missing");
    return missingText;
  }
  std::string missingLink() const override {
    note("missingLink");
    return link;
  }
  bool up() const override {
    note("up");
    return running;
  }
  void start(const std::string& config) override {
    note("start");
    started.push_back(config);
    if (onStart) onStart(config);
    running = true;
  }
  void stop() override {
    note("stop");
    if (onStop) onStop();
    running = false;
  }
  void forget() override {
    note("forget");
    if (onForget) onForget();
    running = false;
  }
  void renew(const std::string& config) override {
    note("renew");
    if (onRenew) onRenew(config);
    renewed.push_back(config);
  }
  std::optional<Traffic> traffic() const override {
    note("traffic");
    return counters;
  }
  bool blocksOutside() const override {
    note("blocksOutside");
    return false;
  }
  // By default a running tunnel is taken as one this program left up.
  bool leftUp() const override {
    note("leftUp");
    return left && running;
  }
  bool wantsPlan() const override {
    note("wantsPlan");
    return plan;
  }

  int count(const std::string& name) const {
    int n = 0;
    for (const auto& call : calls) n += call == name;
    return n;
  }

private:
  void note(const char* name) const { calls.emplace_back(name); }
};

}  // namespace qy::testing
