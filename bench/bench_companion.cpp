// The companion's costs: reading a line, and the Desk's look-up and due check on a
// full book (500 notes of 600 bytes, 100 reminders). std::regex over the same ten
// patterns is measured beside PCRE2 as the reason for the engine.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "companion/companion.h"
#include "storage/bead.h"

namespace {

using namespace qy::companion;
namespace fs = std::filesystem;

// Fixed rather than read from the clock, so phrases such as "at 5" or "in 20 minutes" are read
// against the same moment in every run.
constexpr std::int64_t kNow = 1718115000000;  // Tuesday 2024-06-11, 14:10 UTC

// The static inside the function is built on first call, so the registrations below can safely
// take its address during static initialisation.
const std::vector<std::string>& typicalLines() {
  static const std::vector<std::string> lines = {
      "Remember that my keys are in the drawer.",
      "Where are my keys?",
      "What do you know about the garage?",
      "Remind me to call mom at 5",
      "remind me in 20 minutes to take the pasta off",
      "What are my reminders?",
      "Protect me",
      "When is the next full moon?",
      "Hush",
      "What's the capital of Peru?",
  };
  return lines;
}

// Repeats filler past 1200 bytes, then cuts to exactly 1200, possibly in the middle of a word. The
// filler must not be empty, or the loop would never end.
std::string longLine(const char* start, const char* filler) {
  std::string s = start;
  while (s.size() < 1200) s += filler;
  s.resize(1200);
  return s;
}

const std::vector<std::string>& longLines() {
  static const std::vector<std::string> lines = {
      longLine("remember that ", "the spare key is under the third flower pot by the door "),
      longLine("remind me ", "at at 5x in 1000 minutes tomorrowx whatever "),
      longLine("", "tell me a long story about the sea and the ships on it "),
      longLine("where is ", "the thing that I put somewhere last week "),
  };
  return lines;
}

// One line per iteration, in rotation, so the reported time is a mean over the whole list and
// items per second are lines per second.
void BM_Read(benchmark::State& state, const std::vector<std::string>* lines) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read((*lines)[i], kNow));
    if (++i == lines->size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Read, typical, &typicalLines())->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Read, bytes1200, &longLines())->Repetitions(5)->ReportAggregatesOnly(true);

// The same ten whole-line patterns through std::regex (ECMAScript, icase), for comparison.
void BM_StdRegexRows(benchmark::State& state, const std::vector<std::string>* lines) {
  // Order matters, as the first match ends the search: "Hush" stops at the second pattern, "Where
  // are my keys?" at the tenth, and "What's the capital of Peru?" fails all ten. Lines go in with
  // their punctuation, so the question mark in "What are my reminders?" makes the fifth pattern
  // fail and the tenth take it.
  static const char* rows[] = {
      "(?:please )?(?:forget|delete|erase|wipe) (?:everything|all of it|it all|all you know|"
      "everything you know)(?: about me)?",
      "stop|be quiet|quiet|never ?mind|cancel|hush|that's all",
      "am i (?:protected|safe)|is (?:the )?(?:vpn|protection|tunnel) on",
      "(?:please )?(?:protect me|protect (?:this|my) (?:computer|pc|mac|laptop)|turn (?:on "
      "(?:the )?(?:vpn|protection|tunnel)|(?:the )?(?:vpn|protection|tunnel) on))",
      "what are my reminders|what reminders do i have|list my reminders|my reminders",
      "(?:cancel|delete|forget|clear) (?:all )?(?:my |the )?reminders",
      "(?:please )?remind me (.+)",
      "(?:please )?(?:remember|note|make a note|keep in mind|don't forget)(?: that)? (.+)",
      "what (?:do you (?:know|remember)|did i (?:tell you|say))(?: about)? ?(.*)",
      "(?:where (?:is|are|did i (?:put|leave))|when is|when's|when are|what is my|what's my|"
      "what are my|who is my|who's my) .+"};
  // Compiled once and before the timed loop, so only matching is measured.
  static const std::vector<std::regex> built = [] {
    std::vector<std::regex> v;
    for (const char* r : rows) v.emplace_back(r, std::regex::ECMAScript | std::regex::icase);
    return v;
  }();
  std::size_t i = 0;
  std::smatch m;
  for (auto _ : state) {
    for (const auto& r : built)
      if (std::regex_match((*lines)[i], m, r)) break;
    if (++i == lines->size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_StdRegexRows, typical, &typicalLines());
BENCHMARK_CAPTURE(BM_StdRegexRows, bytes1200, &longLines());

// A store in a temporary folder holding a full book.
struct FullBook {
  fs::path dir;
  std::unique_ptr<qy::Bead> store;
  std::unique_ptr<Desk> desk;
  FullBook() {
    // mkdtemp overwrites the X's in place, hence a writable string; dir is taken from it only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qy-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder");
    dir = tmpl;
    store = std::make_unique<qy::Bead>(dir / "companion");
    desk = std::make_unique<Desk>(*store);
    static const char* vocabulary[] = {"garden", "bicycle", "passport", "dentist", "birthday",
                                       "password", "meeting", "parcel", "invoice", "recipe",
                                       "the", "is", "in", "at", "my", "drawer", "neighbour",
                                       "Thursday", "office", "library", "train", "ticket"};
    Book book;
    // A fixed seed gives the same notes in every run.
    unsigned seed = 7;
    for (int n = 0; n < 500; ++n) {
      std::string text;
      while (text.size() < 600) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat quickly. The
        // first step from seed 7 gives 3429651764; shifted by 16 that is 52332, and modulo the 22
        // words it is 16, "neighbour".
        text += vocabulary[(seed >> 16) % (sizeof vocabulary / sizeof *vocabulary)];
        text += ' ';
      }
      // Oldest first: from 500 minutes before kNow to one minute before it.
      book.remember(text, kNow - (500 - n) * 60000);
    }
    // The earliest reminder falls an hour after kNow, the last 100 hours after.
    for (int r = 0; r < 100; ++r)
      book.remind(kNow + (r + 1) * 3600000LL, "call the office about " + std::to_string(r));
    // The whole book goes in with a single put, instead of one synced write for each note.
    store->put("book", book.encode());
  }
  // The desk is built on the store, so it goes first, and both go before their folder is deleted.
  ~FullBook() {
    desk.reset();
    store.reset();
    fs::remove_all(dir);
  }
};

// Built on first use and shared by the benchmarks below. They call it ahead of their loops, which
// keeps the set-up out of the timings.
FullBook& full() {
  static FullBook f;
  return f;
}

void BM_DeskHearLookUp(benchmark::State& state) {
  FullBook& f = full();
  for (auto _ : state) benchmark::DoNotOptimize(f.desk->hear("Where is my passport?", kNow, false));
}
BENCHMARK(BM_DeskHearLookUp)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Nothing is due at kNow, so no reminder is taken out and each iteration meets the same book.
void BM_DeskDueNothing(benchmark::State& state) {
  FullBook& f = full();
  for (auto _ : state) benchmark::DoNotOptimize(f.desk->due(kNow));
}
BENCHMARK(BM_DeskDueNothing)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Parts of the above, to see where the time goes.
void BM_DecodeFullBook(benchmark::State& state) {
  const std::string form = full().store->get("book").value();
  state.SetBytesProcessed(0);
  for (auto _ : state) benchmark::DoNotOptimize(Book::decode(form));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * form.size()));
}
BENCHMARK(BM_DecodeFullBook)->Unit(benchmark::kMicrosecond);

// The book is loaded once outside the loop, leaving out the store read and the decoding.
void BM_RecallFullBook(benchmark::State& state) {
  const Book book = full().desk->load();
  for (auto _ : state) benchmark::DoNotOptimize(book.recall("where is my passport"));
}
BENCHMARK(BM_RecallFullBook)->Unit(benchmark::kMicrosecond);

// A note written to the full book: bound by the store's fsync, measured, not targeted.
void BM_DeskHearNote(benchmark::State& state) {
  FullBook& f = full();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        f.desk->hear("remember that the parcel is at the library", kNow, false));
}
// The fixed count limits the synced writes, which the library would otherwise repeat until it had
// enough running time. Registered last because it writes to the shared book.
BENCHMARK(BM_DeskHearNote)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
