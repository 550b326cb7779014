// Small pure rules: which values may be used, when keys and places run out,
// and the WireGuard configuration text.
#pragma once
#include <string>

#include "engine/place.h"

namespace qy::plan {

bool validExitId(const std::string& id);
bool validFileKey(const std::string& key);
bool valid(const Place& place);
std::string config(const std::string& privateKey, const Place& place, bool strict);
bool newKeyDue(const std::string& made, const std::string& today);
bool lapsed(const std::string& until, const std::string& today);
std::string todayUtc();


}  // namespace qy::plan
