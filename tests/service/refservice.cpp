// Starts, drives and stops the reference service for tests.
#include "tests/service/refservice.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "service/http.h"

namespace qy::test {
namespace {

// A libcurl write callback. It may run several times for one answer, so it appends, and it must
// return the full byte count: any other value makes libcurl abort the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Reads the service's first line, waiting at most the given time.
std::string firstLine(int fd, std::chrono::seconds limit) {
  std::string line;
  // The deadline is fixed once, so a child that trickles out bytes without a newline cannot
  // stretch the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the reference service did not start in time");
    pollfd p{fd, POLLIN, 0};
    // A time-out and an interrupted poll both go round again; the check of the remaining time
    // above is what ends the loop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero means the child closed its stdout, as happens when it exits before printing its line,
    // for instance because node could not be run.
    if (n <= 0) throw std::runtime_error("the reference service stopped at start (see its stderr)");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

RefService::RefService(const std::vector<std::string>& args, bool trust) {
  int in[2], out[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv = {
      "node", std::string(QY_SOURCE_DIR) + "/tools/refservice/server.js", "--exit-with-stdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, so argv must not change from here until the
  // exec. execvp needs the closing null pointer.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must not keep the pipes' original ends. With in[1] open it would hold the writing
    // side of its own stdin and never see it end when the test process dies.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execvp("node", cargv.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers copied
    // from the parent, which would otherwise run and be flushed twice.
    _exit(127);
  }
  // Closing the parent's copy of out[1] lets firstLine see end of file if the child dies;
  // otherwise it would wait out its full limit.
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (pid_ < 0) {
    close(toChild_);
    close(fromChild_);
    throw std::runtime_error("fork failed");
  }
  try {
    const auto said = nlohmann::json::parse(firstLine(fromChild_, std::chrono::seconds(30)));
    base_ = said.at("base");
    ca_ = said.at("ca");
    token_ = said.at("token");
    fileKey_ = said.at("fileKey");
    peers_ = said.at("peers");
    hostPort_ = base_.substr(8);
    address_ = said.at("address");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // pipes have to be released here.
    stop();
    throw;
  }
  // Comes last, so a service that failed to start leaves the trusted CA as it was.
  if (trust) http::useCaBundle(ca_);
}

RefService::~RefService() { stop(); }

void RefService::stop() noexcept {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Waits up to 100 * 50 ms = 5 seconds for a normal exit. After that SIGKILL is sent, and the
    // blocking waitpid collects the child so that no zombie remains.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // Marks the child as collected, so a later call cannot signal a process that has since been
    // given the same id.
    pid_ = -1;
  }
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
  toChild_ = fromChild_ = -1;
}

int RefService::port() const { return std::stoi(hostPort_.substr(hostPort_.rfind(':') + 1)); }

nlohmann::json RefService::control(const std::string& method, const std::string& what,
                                   const nlohmann::json& body) const {
  // The harness speaks to the control API with its own libcurl handle, not the code under test.
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw std::runtime_error("curl_easy_init failed");
  const std::string url = base_ + "/_test/" + what;
  const std::string auth = "Authorization: Bearer " + token_;
  // A null body, the default, sends no body at all, while an empty object is sent as "{}".
  const std::string text = body.is_null() ? std::string() : body.dump();
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(curl_slist_append(nullptr, auth.c_str()), "Content-Type: application/json"),
      curl_slist_free_all);
  std::string answer;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  // A service whose certificate names only a made-up host is still reached on its address.
  const std::string host = hostPort_.substr(0, hostPort_.rfind(':'));
  const std::string pin = host + ":" + std::to_string(port()) + ":" + address_;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(
      curl_slist_append(nullptr, pin.c_str()), curl_slist_free_all);
  if (host != address_) curl_easy_setopt(h.get(), CURLOPT_RESOLVE, resolve.get());
  if (!text.empty()) {
    // libcurl keeps this pointer without copying the text, so text must live until the transfer is
    // done. The option also implies POST, but CURLOPT_CUSTOMREQUEST still decides the method sent.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  }
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode done = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Status stays 0 when no answer came, so the message tells a failed transfer from a refusal by
  // the service.
  if (done != CURLE_OK || status != 200) {
    throw std::runtime_error("control " + what + " failed: " + curl_easy_strerror(done) +
                             ", status " + std::to_string(status) + ", " + answer);
  }
  // An answer that is not JSON raises here too, even for callers such as clear() that ignore the
  // result.
  return nlohmann::json::parse(answer);
}

// This and connections() each fetch the record anew, so the two values may come from different
// moments while calls are still running.
nlohmann::json RefService::requests() const { return control("GET", "record").at("requests"); }

int RefService::connections() const { return control("GET", "record").at("connections"); }

void RefService::clear() const { control("POST", "clear"); }

void RefService::reset() const { control("POST", "reset"); }

void RefService::misbehave(const nlohmann::json& rule) const { control("POST", "misbehave", rule); }

std::string RefService::secret(const std::string& grant) const {
  // The grant goes into a query string, so reserved characters must be escaped: "a+b&c" is sent as
  // "a%2Bb%26c". The buffer belongs to libcurl and goes back through curl_free.
  std::unique_ptr<char, void (*)(char*)> escaped(
      curl_escape(grant.c_str(), static_cast<int>(grant.size())), [](char* p) { curl_free(p); });
  return control("GET", "secret?grant=" + std::string(escaped.get())).at("secret");
}

nlohmann::json RefService::state() const { return control("GET", "state"); }

nlohmann::json RefService::clock() const { return control("GET", "clock"); }

nlohmann::json RefService::setClockOffset(long long offsetMs) const {
  return control("POST", "clock", {{"offsetMs", offsetMs}});
}

nlohmann::json RefService::setClockTo(const std::string& isoNow) const {
  return control("POST", "clock", {{"now", isoNow}});
}

void RefService::drop(const std::string& grant) const { control("POST", "drop", {{"grant", grant}}); }

// The lookup is case-sensitive: "Content-Type" would give null, just like a header that was not
// sent.
nlohmann::json header(const nlohmann::json& request, const std::string& lowerName) {
  const auto& headers = request.at("headers");
  const auto found = headers.find(lowerName);
  return found == headers.end() ? nlohmann::json() : *found;
}

std::string shiftDay(const std::string& day, int days) {
  // Zeroed because strptime fills in just the date; the time of day stays at midnight.
  std::tm parts{};
  ::strptime(day.c_str(), "%Y-%m-%d", &parts);
  // In UTC each day counts 86400 seconds, so whole days can be added without daylight-saving
  // shifts, and month ends carry over: "2030-06-30" plus 1 gives "2030-07-01". The cast widens
  // days before the multiplication, which would overflow a 32-bit int beyond 24855 days.
  const std::time_t then = ::timegm(&parts) + static_cast<std::time_t>(days) * 86400;
  ::gmtime_r(&then, &parts);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &parts));
}

}  // namespace qy::test
