// Reading a typed line: ten fixed English patterns tried in order on the whole line.
#include "companion/companion.h"
#include "companion/internal.h"

namespace qy::companion {

namespace {

using internal::Match;
using internal::rx;

// Each pattern has to match the whole line, after clean has folded line breaks to spaces,
// typographic apostrophes have become plain and closing punctuation is gone. So the patterns spell
// a plain apostrophe and leave out the final mark.
constexpr const char* kForgetAll =
    "(?:please )?(?:forget|delete|erase|wipe) (?:everything|all of it|it all|all you know|"
    "everything you know)(?: about me)?";
constexpr const char* kQuiet = "stop|be quiet|quiet|never ?mind|cancel|hush|that's all";
constexpr const char* kAskProtected =
    "am i (?:protected|safe)|is (?:the )?(?:vpn|protection|tunnel) on";
constexpr const char* kTurnOn =
    "(?:please )?(?:protect me|protect (?:this|my) (?:computer|pc|mac|laptop)|turn (?:on "
    "(?:the )?(?:vpn|protection|tunnel)|(?:the )?(?:vpn|protection|tunnel) on))";
constexpr const char* kList =
    "what are my reminders|what reminders do i have|list my reminders|my reminders";
constexpr const char* kCancel = "(?:cancel|delete|forget|clear) (?:all )?(?:my |the )?reminders";
constexpr const char* kRemind = "(?:please )?remind me (.+)";
constexpr const char* kKeep =
    "(?:please )?(?:remember|note|make a note|keep in mind|don't forget)(?: that)? (.+)";
constexpr const char* kKnow =
    "what (?:do you (?:know|remember)|did i (?:tell you|say))(?: about)? ?(.*)";
constexpr const char* kAskAbout =
    "(?:where (?:is|are|did i (?:put|leave))|when is|when's|when are|what is my|what's my|"
    "what are my|who is my|who's my) .+";

Reading with(Intent intent, std::string text = {}, bool about = false) {
  return Reading{intent, std::move(text), about, 0};
}

}  // namespace

Reading read(std::string_view text, std::int64_t now) {
  std::string prepared = internal::plainApostrophe(clean(text));
  // Spaces go too, so "is the vpn on ?" loses the mark and then the space before it.
  while (!prepared.empty()) {
    const char c = prepared.back();
    if (c != '.' && c != '!' && c != '?' && c != ' ') break;
    prepared.pop_back();
  }
  // Lowering keeps the byte count, which asTyped depends on. For "Remember that Oslo is cold."
  // prepared has 26 bytes and the capture 12, so substr(14) gives "Oslo is cold" with its capital.
  std::string lowered = prepared;
  for (char& c : lowered) c = internal::lower(c);

  // A capture runs to the end of the line, so the same bytes from the end of the
  // prepared text are the capture as the user typed it.
  auto asTyped = [&](const Match& m) { return prepared.substr(prepared.size() - m[1].size()); };

  Match m;
  if (rx(kForgetAll).full(lowered, m)) return with(Intent::forgetAll);
  if (rx(kQuiet).full(lowered, m)) return with(Intent::beQuiet);
  if (rx(kAskProtected).full(lowered, m)) return with(Intent::askProtected);
  if (rx(kTurnOn).full(lowered, m)) return with(Intent::turnTunnelOn);
  // Has to come before kAskAbout, whose "what are my" would also take "what are my reminders".
  if (rx(kList).full(lowered, m)) return with(Intent::listReminders);
  if (rx(kCancel).full(lowered, m)) return with(Intent::cancelReminders);
  if (rx(kRemind).full(lowered, m)) {
    // Nothing comes back when no time is found, and also for "remind me at five", where cutting
    // out the time leaves no text. Both ask the user again.
    if (auto r = whenAndWhat(asTyped(m), now)) return std::move(*r);
    return with(Intent::reminderWithoutTime);
  }
  if (rx(kKeep).full(lowered, m)) return with(Intent::keepNote, asTyped(m));
  if (rx(kKnow).full(lowered, m)) return with(Intent::lookUp, internal::trim(m[1], " "), true);
  // about stays false, so when no note answers, hear sends the typed line to the chat service.
  if (rx(kAskAbout).full(lowered, m)) return with(Intent::lookUp, lowered);
  // Cleaned afresh from text, so closing marks and typographic apostrophes that prepared lost
  // still reach the chat service.
  return with(Intent::passOn, clean(text));
}

}  // namespace qy::companion
