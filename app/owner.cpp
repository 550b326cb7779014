/*
 * Carries out page calls by name, builds the bodies behind those names, and passes the held
 * instance lock from one program image to another. The keeper registers the results of
 * lockedBodies and askBody in a Served, and the channel made by serve reaches them through
 * Served::call. startAgain and keepInBackground both write the lock's descriptor number into the
 * new program's arguments, where handedOver reads it back and adopts it. Locked calls and workLeft
 * take turns on the same binding mutex.
 */
#include "app/owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>

#include "app/companion_bindings.h"
#include "service/http.h"
#ifdef QY_HAVE_CONNECTION_BINDINGS
#include "app/connection_bindings.h"
#endif

#ifndef QY_API_BASE
#error "QY_API_BASE must name the service's API base URL"
#endif

namespace qy::ui {

const std::string& apiBase() {
  static const std::string base = QY_API_BASE;
  return base;
}

std::optional<nlohmann::json> Served::call(const std::string& name, const std::string& request) const {
  const auto found = calls_.find(name);
  // An unknown name gives nullopt, which a caller can tell apart from a body that ran and failed,
  // since that still gives a JSON reply.
  if (found == calls_.end()) return std::nullopt;
  const auto& [body, locked] = found->second;
  if (locked) {
    std::lock_guard guard(lock_);
    return guarded(body, request);
  }
  try {
    return body(request);
  } catch (const std::exception&) {
    return nlohmann::json{{"ok", false}};
  }
}

std::vector<std::pair<std::string, Body>> lockedBodies(Kept& kept, std::atomic<bool>& pageListening,
                                                        Keeper* keeper, bool background) {
  std::vector<std::pair<std::string, Body>> bodies;
#ifdef QY_HAVE_CONNECTION_BINDINGS
  Connection connection{kept.engine, kept.tunnel, kept.companionStore};
  connection.keeper = keeper;
  connection.background = background;
  for (auto& named : connectionBindings(connection)) bodies.emplace_back(named.name, named.body);
#else
  (void)keeper;
  (void)background;
#endif
  const Companion companion{kept.desk, kept.tunnel, pageListening};
  for (auto& named : companionBindings(companion)) bodies.push_back(std::move(named));
  return bodies;
}

Body askBody() {
  return [](const std::string& request) { return ask(apiBase(), http::call, request); };
}

std::unique_ptr<InstanceServer> serve(const InstanceLock& lock, OwnerSide side) {
  try {
    return std::make_unique<InstanceServer>(
        lock, [side = std::move(side)](const nlohmann::json& m) { return answer(m, side); });
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool workLeft(Kept& kept) {
  // Takes the binding mutex itself, so a caller must not already hold it: std::mutex is not
  // recursive. The keeper's beat calls this only after its own guarded block has ended.
  std::lock_guard guard(kept.bindingMutex);
  try {
    const std::optional<Traffic> running = kept.tunnel.traffic();
#ifdef QY_HAVE_CONNECTION_BINDINGS
    const bool tunnel = running && kept.engine.ours(*running);
#else
    const bool tunnel = running.has_value();
#endif
    return tunnel || kept.desk.reminders() > 0;
  } catch (const std::exception&) {
    // A failed read counts as no work, so an owner that asks may end.
    return false;
  }
}

void startAgain(InstanceLock& lock, const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), "quillory");
  args.emplace_back("--lock-fd");
  // With args {"--window"} and descriptor 7, the new image sees: quillory --window --lock-fd 7.
  args.push_back(std::to_string(lock.keepAcrossExec()));
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change from here until execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only our own streams: fflush(NULL) would wait on any stream another thread holds
  // locked while it reads.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed, as a successful one does not return.
  std::fprintf(stderr, "Quillory could not start again: %s\n", std::strerror(errno));
  std::_Exit(1);
}

bool keepInBackground(InstanceLock& lock) {
  const std::string keeper = siblingProgram("quillory-keeper");
  const std::string self = selfPath();
  if (keeper.empty() || self.empty()) return false;
  const int fd = lock.keepAcrossExec();
  // All strings and the argument array are ready before fork: in the child of a threaded process,
  // an allocation could wait forever on a lock another thread held.
  std::string lockFd = std::to_string(fd);
  std::string windowProgram = self;
  char name[] = "quillory-keeper";
  char windowFlag[] = "--window-program";
  char lockFlag[] = "--lock-fd";
  char* argv[] = {name, windowFlag, windowProgram.data(), lockFlag, lockFd.data(), nullptr};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int none = ::open("/dev/null", O_RDWR);
    if (none >= 0) {
      for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(none, stream);
      // A descriptor of 0 to 2 is itself one of the standard streams and must stay open.
      if (none > STDERR_FILENO) ::close(none);
    }
    ::execv(keeper.c_str(), argv);
    ::_exit(127);
  }
  if (pid < 0) {
    lock.keepHere();
    return false;
  }
  // The child holds the lock through the same open folder; this process's copy goes with it.
  return true;
}

std::unique_ptr<InstanceLock> handedOver(const std::vector<std::string>& words, std::size_t at) {
  if (words.size() != at + 2 || words[at] != "--lock-fd") return nullptr;
  int fd = -1;
  const std::string_view n = words[at + 1];
  const auto parsed = std::from_chars(n.data(), n.data() + n.size(), fd);
  // The whole word must be a number: "7x" stops parsing at the x and is refused. Numbers below 3
  // are the standard streams.
  if (parsed.ec != std::errc() || parsed.ptr != n.data() + n.size() || fd < 3) {
    throw std::runtime_error("no lock was handed over");
  }
  return InstanceLock::adopt(instanceDir(), fd);
}

std::string selfPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

std::string siblingProgram(const std::string& name) {
  const std::filesystem::path self = selfPath();
  if (self.empty()) return {};
  const std::filesystem::path folder = self.parent_path();
  // From /usr/lib/quillory the third candidate climbs two folders to /usr and gives /usr/bin/NAME.
  // The first executable match wins.
  for (const std::filesystem::path& candidate :
       {folder / name, folder.parent_path() / "lib/quillory" / name, folder.parent_path().parent_path() / "bin" / name}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace qy::ui
