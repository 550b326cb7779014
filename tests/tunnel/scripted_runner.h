// A Runner whose tools answer from a script, and a HOME of the test's own.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunnel/process.h"

namespace qy::test {

using Args = std::vector<std::string>;

class ScriptedRunner : public Runner {
public:
  Outcome run(const Args& args) override {
    calls.push_back(args);
    return respond ? respond(args) : Outcome{};
  }
  bool executable(const std::string& path) override { return executables.count(path) != 0; }
  void sleep(std::chrono::milliseconds span) override { sleeps.push_back(span); }
  bool root() override { return isRoot; }
  std::string accountHome() override { return home; }
  std::vector<InterfaceAddress> ipv4Addresses() override {
    ++addressReads;
    return addresses;
  }
  bool interfaceExists(const std::string& name) override { return interfaces.count(name) != 0; }
  std::optional<Traffic> counters(const std::string& name) override {
    return interfaces.count(name) != 0 ? traffic : std::nullopt;
  }

  // How many calls ran this program with exactly these arguments.
  std::size_t count(const Args& args) const {
    std::size_t n = 0;
    for (const Args& call : calls) n += call == args ? 1 : 0;
    return n;
  }
  // How many calls ran this program at all.
  std::size_t countProgram(const std::string& program) const {
    std::size_t n = 0;
    for (const Args& call : calls) n += !call.empty() && call[0] == program ? 1 : 0;
    return n;
  }

  std::function<Outcome(const Args&)> respond;  // unset: every tool is missing
  std::set<std::string> executables;
  std::vector<Args> calls;
  std::vector<std::chrono::milliseconds> sleeps;
  bool isRoot = true;
  std::string home = "/nonexistent-account-home";
  std::vector<InterfaceAddress> addresses;  // the system's IPv4 addresses
  std::set<std::string> interfaces;         // the network interfaces there are
  std::optional<Traffic> traffic;           // every interface's counters
  std::size_t addressReads = 0;
};

// The real system except for a fixed answer to root() and, for tests that stand in for
// WireGuard's tools, programs and network interfaces reported as there without being so.
class RealRunnerAs : public ProcessRunner {
public:
  explicit RealRunnerAs(bool isRoot, std::set<std::string> present = {}, std::set<std::string> interfaces = {})
      : isRoot_(isRoot), present_(std::move(present)), interfaces_(std::move(interfaces)) {}
  bool root() override { return isRoot_; }
  bool executable(const std::string& path) override {
    return present_.count(path) != 0 || ProcessRunner::executable(path);
  }
  bool interfaceExists(const std::string& name) override {
    return interfaces_.count(name) != 0 || ProcessRunner::interfaceExists(name);
  }

private:
  bool isRoot_;
  std::set<std::string> present_;
  std::set<std::string> interfaces_;
};

// Points HOME at a fresh folder under the test's own temporary folder and puts it back after.
class TempHome {
public:
  explicit TempHome(const std::string& leaf = "home") {
    std::string pattern = (std::filesystem::temp_directory_path() / "qy-tunnel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    home_ = root_ / leaf;
    std::filesystem::create_directories(home_);
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldXdg_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    if (oldXdg_) ::setenv("XDG_DATA_HOME", oldXdg_->c_str(), 1);
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dataDir() const { return home_ / ".local/share/quillory"; }

private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::optional<std::string> old_;
  std::optional<std::string> oldXdg_;
};

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Runs a command line the way the administrator shell would, with wg-quick replaced by a
// shell function (reached through an alias, as the name has a hyphen) that records its
// arguments, one per line, into log. Whatever PATH the line sets, nothing real runs.
inline Outcome runWithFakeWgQuick(const std::string& command, const std::filesystem::path& log) {
  const std::string fake =
      "alias wg-quick=qy_fake_wg_quick\nqy_fake_wg_quick() { for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
      sq(log.string()) + "; }\n";
  return qy::run({"/bin/sh", "-c", fake + command});
}

}  // namespace qy::test
