// The calls to the service and to a tunnel's server.
#pragma once
#include <string>
#include <vector>

#include "engine/place.h"
#include "service/failures.h"

namespace qy {

struct Exit {
  std::string id;
  std::string name;
  std::string country;
  bool up = false;
};

namespace servers {

struct Grant {
  std::string grant;
  std::string until;
  std::string endpoint;
  std::string peers;
};

struct Seen {
  std::string address;
  bool tunnel = false;
};

std::vector<Exit> exits(const std::string& base);
Grant grant(const std::string& base, const std::string& key, const std::string& fileKey,
            const std::string& exit);
Place join(const Grant& grant);
Seen check(const std::string& base);
void leave(const std::string& peers, const std::string& grant);

}  // namespace servers
}  // namespace qy
