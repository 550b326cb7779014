// What connect, disconnect, walk away, sign-in, exit choice and strict blocking mean
// for the main store, the service and the tunnel.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/place.h"
#include "engine/plan.h"
#include "service/servers.h"
#include "storage/bead.h"
#include "tunnel/tunnel.h"

namespace qy {

// Keeps nothing of its own: every operation reads the store afresh. Callers hold the
// application's one lock, so operations never overlap.
//
// Across UTC days, with a tunnel that wants a plan:
//
//   stored key   key-made   stored place      connect does
//   none         -          -                 new key; grant + join; store place, peers
//   yes          today      current           nothing before start
//   yes          today      none / lapsed     grant + join (a lapsed place gets no leave)
//   yes          not today  any               leave old place; new key; grant + join
//
// Choosing another exit gives the place back, signing in drops it without a leave,
// walking away gives it back and wipes the store.
//
// A tunnel left running is renewed the same way, in place, by whoever keeps it:
//
//   key-made    stored place   tunnel          renew does
//   today       current        carries         nothing
//   not today   current        carries         new key; grant + join; switch; then leave
//                                              the old place (the service is reached
//                                              through the old tunnel, so it stays up)
//   any         lapsed / none  any             down; connect as above; on failure the
//   any         any            carries nothing old tunnel back up as it was
class Engine {
public:
  // Today's date in the form of plan::todayUtc; tests pass their own day.
  using Clock = std::function<std::string()>;

  Engine(Bead& store, Tunnel& tunnel, std::string base, Clock today = plan::todayUtc);

  void connect();
  void disconnect();
  void walkAway();  // raises nothing

  std::vector<Exit> exits() const;
  std::optional<std::string> chosenExit() const;
  void chooseExit(const std::string& id);

  bool strict() const;
  void setStrict(bool on);

  bool signIn(const std::string& fileKey);
  bool signedIn() const;

  servers::Seen check() const;

  // Keeps a running tunnel current: with a key from an earlier UTC day, a place that has
  // lapsed or gone, or a tunnel that carries nothing (dead), does what a connect would and
  // moves the running tunnel over with the shortest break it can. Gives whether it did.
  // Raises what connect raises; the running tunnel is then left as it was. Another's
  // tunnel (see ours) is left alone.
  bool renew(bool dead = false);
  // Whether renew would act on a running tunnel of this program's now, dead or not: the
  // stored key and place alone tell.
  bool renewalDue() const;
  // Whether the running tunnel is the one this user's program brought up: another's
  // interface of the same name (another user's, an administrator's) is shown, never renewed.
  bool ours() const;
  // The same for the interface whose counters were just read.
  bool ours(const Traffic& running) const;
  // The running tunnel was found to be another's after all (the helper refused it).
  void disown();
  // The stored place's last good UTC day, when a place is stored.
  std::optional<std::string> placeUntil() const;

  // Serve connect and chooseExit; public so each step can be tested on its own.
  std::string keys();
  Place place(const std::string& privateKey);
  void giveBackPlace();

private:
  struct Joined {
    Place place;
    std::string peers;
  };
  // A grant and a join for the key, checked; nothing is stored.
  Joined joinNew(const std::string& privateKey);
  bool renewInPlace(const std::string& today);
  // Records the running interface as the one this program brought up.
  void markOurs();

  Bead& store_;
  Tunnel& tunnel_;
  std::string base_;
  Clock today_;
};

}  // namespace qy
