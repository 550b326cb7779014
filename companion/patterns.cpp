// Built patterns and their cache, on PCRE2 with its JIT: for the companion's patterns it
// gives the same backtracking results as ECMAScript and is 10-100 times faster than
// std::regex here (bench_companion).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "companion/internal.h"

namespace qy::companion::internal {

namespace {

pcre2_code* code(void* p) { return static_cast<pcre2_code*>(p); }

// Match data and a JIT stack per thread, so built patterns can be shared freely.
struct Scratch {
  pcre2_match_data* data = pcre2_match_data_create(Match::kGroups, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  Scratch() {
    if (!data || !context || !stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~Scratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

namespace {

// Caseless over ASCII only (no UTF mode); "$" only at the very end, as in ECMAScript.
constexpr std::uint32_t kOptions =
    PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;

pcre2_code* build(const char* text, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                                kOptions | options, &error, &offset, nullptr);
  if (!c) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::runtime_error(std::string("pattern could not be built: ") +
                             reinterpret_cast<const char*>(message));
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(c, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups + 1 > Match::kGroups) {
    pcre2_code_free(c);
    throw std::runtime_error("pattern has too many groups");
  }
  // Without JIT (not built in, or out of executable memory) the interpreter serves.
  pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  return c;
}

bool run(pcre2_code* c, std::string_view subject, Match& m) {
  Scratch& s = scratch();
  m = Match{};
  m.subject = subject;
  const int rc = pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             s.data, s.context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw std::runtime_error("the companion could not read that");
  const PCRE2_SIZE* v = pcre2_get_ovector_pointer(s.data);
  // Only the first rc pairs are meaningful: groups after the last one set are unset.
  for (int i = 0; i < rc && i < static_cast<int>(Match::kGroups); ++i) {
    if (v[2 * i] == PCRE2_UNSET) continue;
    m.group[i] = Span{v[2 * i], v[2 * i + 1]};
  }
  return true;
}

}  // namespace

// Whole-text matching is compiled in (anchored at both ends) rather than asked for at
// match time, where PCRE2's JIT does not take it and the slower interpreter would run.
Pattern::Pattern(const char* text) : find_(build(text, 0)), full_(nullptr) {
  try {
    full_ = build(text, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  } catch (...) {
    pcre2_code_free(code(find_));
    throw;
  }
}

Pattern::~Pattern() {
  pcre2_code_free(code(find_));
  pcre2_code_free(code(full_));
}

bool Pattern::full(std::string_view subject, Match& m) const {
  return run(code(full_), subject, m);
}

bool Pattern::find(std::string_view subject, Match& m) const {
  return run(code(find_), subject, m);
}

const Pattern& rx(const char* pattern) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Pattern>, std::less<>> made;
  std::lock_guard<std::mutex> hold(lock);
  const std::string_view key(pattern);
  auto it = made.find(key);
  if (it == made.end())
    it = made.emplace(std::string(key), std::make_unique<Pattern>(pattern)).first;
  return *it->second;
}

}  // namespace qy::companion::internal
