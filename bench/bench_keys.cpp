// Key making per call: ML-KEM-768 key generation and decapsulation (the goal is both together
// under 1,600,000 instructions and about 90 us, with no heap allocation), encapsulation for
// comparison, and the X25519 public key of a WireGuard private key.
//
// Times vary on a shared machine, instruction counts do not: unless --no_instructions is given,
// the program first runs itself under valgrind's callgrind and shows, beside each time, the
// instructions and the heap calls (malloc, new and friends) per call of the same operation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "storage/base64.h"
#include "storage/keys.h"
#include "storage/mlkem/kem.h"

extern char** environ;

namespace {

namespace mlkem = qy::keys::mlkem;

struct Fixture {
  std::array<std::uint8_t, mlkem::kKeygenSeedBytes> seed{};
  std::array<std::uint8_t, 32> m{};
  std::array<std::uint8_t, mlkem::kEkBytes> ek{};
  std::array<std::uint8_t, mlkem::kDkBytes> dk{};
  std::array<std::uint8_t, mlkem::kCiphertextBytes> c{};
  std::array<std::uint8_t, mlkem::kSharedBytes> k{};
  std::string privateKey;

  Fixture() {
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 13 + 1);
    if (!mlkem::keygen(ek, dk, seed) || !mlkem::encaps(c, k, ek, m)) std::abort();
    privateKey = qy::keys::newPrivateKey();
  }
};

void keygen(Fixture& f) {
  if (!mlkem::keygen(f.ek, f.dk, f.seed)) std::abort();
  benchmark::DoNotOptimize(f.dk.data());
}

void decaps(Fixture& f) {
  if (!mlkem::decaps(f.k, f.c, f.dk)) std::abort();
  benchmark::DoNotOptimize(f.k.data());
}

void encaps(Fixture& f) {
  if (!mlkem::encaps(f.c, f.k, f.ek, f.m)) std::abort();
  benchmark::DoNotOptimize(f.c.data());
}

void x25519(Fixture& f) { benchmark::DoNotOptimize(qy::keys::publicKey(f.privateKey)); }

struct Op {
  const char* name;
  void (*run)(Fixture&);
};

const Op kOps[] = {
    {"MlKemKeygen", keygen},
    {"MlKemDecaps", decaps},
    {"MlKemKeygenPlusDecaps", [](Fixture& f) { keygen(f), decaps(f); }},
    {"MlKemEncaps", encaps},
    {"X25519PublicKey", x25519},
};

constexpr int kCountedCalls = 20;
const char* const kChildFlag = "--qy_count_child";

struct Counted {
  double instructions = 0;
  double heapCalls = 0;
};

// Under callgrind: each operation's calls between zeroed counters and a named dump.
int countChild() {
  Fixture f;
  for (const auto& op : kOps) {
    op.run(f);  // warm: first-call costs (lazy binding, libcrypto's set-up) are not per call
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCountedCalls; ++i) op.run(f);
    CALLGRIND_DUMP_STATS_AT(op.name);
  }
  return 0;
}

bool isHeapCall(const std::string& name) {
  static const char* const kNames[] = {"malloc",        "calloc",         "realloc",
                                       "aligned_alloc", "posix_memalign", "memalign"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return name.rfind("operator new", 0) == 0;
}

// One dump of callgrind's format: the trigger's name, its total, and the calls into the heap.
void readDump(const std::filesystem::path& file, std::map<std::string, Counted>& out) {
  std::ifstream in(file);
  std::map<std::string, std::string> names;  // "(id)" -> function name
  std::string op, callee, line;
  Counted counted;
  while (std::getline(in, line)) {
    const std::string trigger = "desc: Trigger: Client Request: ";
    if (line.rfind(trigger, 0) == 0) op = line.substr(trigger.size());
    if (line.rfind("summary: ", 0) == 0)
      counted.instructions = std::stod(line.substr(9)) / kCountedCalls;
    if (line.rfind("fn=(", 0) == 0 || line.rfind("cfn=(", 0) == 0) {
      const auto open = line.find('(');
      const auto close = line.find(')');
      const std::string id = line.substr(open, close - open + 1);
      if (close + 2 < line.size()) names[id] = line.substr(close + 2);
      callee = line[0] == 'c' ? names[id] : "";
    } else if (line.rfind("calls=", 0) == 0) {
      if (isHeapCall(callee)) counted.heapCalls += std::stod(line.substr(6)) / kCountedCalls;
      callee.clear();
    }
  }
  if (!op.empty()) out[op] = counted;
}

std::map<std::string, Counted> countUnderCallgrind() {
  std::map<std::string, Counted> counts;
  char dir[] = "/tmp/qy-bench-keys-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return counts;
  const std::string outFile = std::string(dir) + "/callgrind.out";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {"valgrind", "--tool=callgrind",
                                   "--callgrind-out-file=" + outFile, self, kChildFlag};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 1;
  if (posix_spawnp(&pid, "valgrind", &quiet, nullptr, args.data(), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&quiet);
  if (status == 0) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      readDump(entry.path(), counts);
  } else {
    std::fprintf(stderr, "valgrind --tool=callgrind did not run; times only\n");
  }
  std::filesystem::remove_all(dir);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  bool counting = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == kChildFlag) return countChild();
    if (arg == "--no_instructions") {
      counting = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto counts = counting ? countUnderCallgrind() : std::map<std::string, Counted>{};

  static Fixture fixture;
  for (const auto& op : kOps) {
    const auto found = counts.find(op.name);
    benchmark::RegisterBenchmark(op.name, [&op, found, &counts](benchmark::State& state) {
      for (auto _ : state) op.run(fixture);
      if (found != counts.end()) {
        state.counters["instructions"] = found->second.instructions;
        state.counters["heap_calls"] = found->second.heapCalls;
      }
    })->Unit(benchmark::kMicrosecond);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
