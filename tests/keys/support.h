// Helpers for the key tests: hex, the NIST ML-KEM-768 files, seeded randomness, running a tool.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qy::keys::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline std::string toHex(const std::uint8_t* data, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// The repository's sibling folder shared/ holds the vectors, wherever the repository is cloned.
inline std::filesystem::path vectorDir() {
  return std::filesystem::path(QY_SOURCE_DIR).parent_path() / "shared" / "vectors" / "mlkem768";
}

// The file's cases; a missing or unreadable file is a failure, never a skip.
inline nlohmann::json readVectors(const std::string& name) {
  const auto file = vectorDir() / name;
  std::ifstream in(file);
  if (!in) throw std::runtime_error("the ML-KEM-768 vector file " + file.string() + " is missing");
  auto cases = nlohmann::json::parse(in, nullptr, false);
  if (cases.is_discarded() || !cases.is_array() || cases.empty()) {
    throw std::runtime_error("the ML-KEM-768 vector file " + file.string() +
                             " is not a JSON array of cases");
  }
  return cases;
}

// A generator whose seed is printed, and taken from QY_TEST_SEED when set, so a failing run
// can be repeated exactly.
inline std::mt19937_64 seededRandom(const char* what) {
  std::uint64_t seed = 0;
  if (const char* given = std::getenv("QY_TEST_SEED"); given != nullptr && *given != '\0') {
    seed = std::stoull(given, nullptr, 0);
  } else {
    seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
  }
  std::cout << what << ": QY_TEST_SEED=" << seed << std::endl;
  return std::mt19937_64(seed);
}

inline Bytes randomBytes(std::mt19937_64& rng, std::size_t count) {
  Bytes out(count);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Runs a program with stdin and stdout on files; gives its exit status (-1 if it did not run).
inline int run(const std::vector<std::string>& argv, const std::filesystem::path& in,
               const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private scratch folder, removed afterwards.
class Scratch {
public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qy-keys-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qy::keys::test
