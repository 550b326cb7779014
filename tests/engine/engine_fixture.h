// A main store in a fresh folder, a recording tunnel and an engine whose day the test sets.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "storage/bead.h"
#include "tests/engine/recording_tunnel.h"
#include "tests/storage/temp_folder.h"

namespace qy::testing {

// Base64 of 32 bytes: stands in for a stored private key where its value does not matter.
inline const std::string kSomeKey = "cXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXFxcXE=";
inline const std::string kFileKey(64, 'a');

// A place that passes every rule, good through `until`.
inline Place somePlace(const std::string& until) {
  return {"10.66.1.2/32",
          "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
          "192.0.2.53",
          "peer.example:51820",
          "grant-1",
          until,
          ""};
}

// The file's bytes, or a marker when there is no file.
inline std::string snapshot(const std::filesystem::path& file) {
  return std::filesystem::exists(file) ? readFile(file) : std::string("<no file>");
}

class EngineFixture : public ::testing::Test {
protected:
  TempFolder folder;
  std::filesystem::path file = folder.path() / "bead";
  Bead store{file};
  RecordingTunnel tunnel;
  std::string day = "2026-03-01";

  Engine makeEngine(std::string base) {
    return Engine(store, tunnel, std::move(base), [this] { return day; });
  }

  // Today's key and a place good through the end of the month: connect needs no service.
  void storeReadyToConnect(const std::string& key = kSomeKey) {
    store.put("wg-private", key);
    store.put("key-made", day);
    store.put("place", somePlace("2026-03-31").encode());
    store.put("peers", "https://127.0.0.1:9/peer");
  }

  // Nothing listens here, so a service call that should not happen fails the connect.
  Engine engine = makeEngine("https://127.0.0.1:9");
};

}  // namespace qy::testing
