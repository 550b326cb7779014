// One HTTPS request through libcurl's easy interface.
#include "service/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "storage/private_file.h"

namespace qy::http {
namespace {

constexpr std::size_t kMaxAnswer = 1048576;

std::once_flag setUpOnce;
bool setUpDone = false;

std::atomic<Exchange> exchangeInstead{nullptr};

std::mutex caMutex;
std::string caBundle = QY_CA_BUNDLE;

bool setUp() {
  std::call_once(setUpOnce, [] { setUpDone = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  return setUpDone;
}

std::string trustedBundle() {
  std::lock_guard<std::mutex> hold(caMutex);
  return caBundle;
}

struct Sink {
  std::string* body;
  std::exception_ptr failure;  // an allocation failure, carried past libcurl's C frames
};

// Takes nothing once the answer would pass 1 MiB, which makes libcurl abort.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<Sink*>(target);
  const std::size_t piece = size * count;
  if (piece > kMaxAnswer - sink->body->size()) return 0;
  try {
    sink->body->append(data, piece);
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;
  }
  return piece;
}

struct HandleFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The header copies may hold the bearer credential: wiped before they are freed.
struct ListFree {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next)
      keys::wipe(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
};

// The line may hold the bearer credential: wiped once libcurl has copied it.
bool addHeader(std::unique_ptr<curl_slist, ListFree>& list, std::string line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  keys::wipe(line);
  if (longer == nullptr) return false;
  list.release();
  list.reset(longer);
  return true;
}

}  // namespace

void useExchange(Exchange exchange) { exchangeInstead.store(exchange); }

void useCaBundle(const std::string& path) {
  std::lock_guard<std::mutex> hold(caMutex);
  caBundle = path;
}

Response call(const std::string& method, const std::string& url, const std::string& body,
              const std::string& bearer) {
  Response result;
  if (url.size() < 8 || std::memcmp(url.data(), "https://", 8) != 0) return result;
  if (const Exchange exchange = exchangeInstead.load()) {
    result = exchange(method, url, body, bearer);
    if (result.body.size() > kMaxAnswer) result = Response{};
    return result;
  }
  if (!setUp()) return result;
  std::unique_ptr<CURL, HandleFree> handle(curl_easy_init());
  if (!handle) return result;

  std::unique_ptr<curl_slist, ListFree> headers;
  if (!body.empty() && !addHeader(headers, "Content-Type: application/json")) return result;
  if (!bearer.empty() && !addHeader(headers, "Authorization: Bearer " + bearer)) return result;

  const std::string bundle = trustedBundle();
  Sink sink{&result.body, nullptr};
  CURL* h = handle.get();
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 8L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillory-desktop/1") == CURLE_OK &&
             // Time-outs by signal are unsafe with several threads.
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (set && headers) set = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (set && !body.empty()) {
    set = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
              CURLE_OK;
  }
  // Our bundle replaces the system's trust store rather than adding to it.
  if (set && !bundle.empty()) {
    set = curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  // A setting that did not take (an old libcurl without the protocol filter) sends nothing.
  if (!set) return result;

  const CURLcode done = curl_easy_perform(h);
  if (sink.failure) std::rethrow_exception(sink.failure);
  long code = 0;
  if (done != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    result.body.clear();
    return result;
  }
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace qy::http
