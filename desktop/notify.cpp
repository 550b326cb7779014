/*
 * Sends posted texts as desktop notifications over the session bus and reports a click on one
 * through the activate callback. A post reaches the event-loop thread as an idle callback and
 * joins waiting; pump then gets the bus, asks for the server's capabilities if they are unknown,
 * and lets drain send one Notify per text. These steps are asynchronous, each ending in a callback
 * that carries on from the shared State. The reply to Notify gives the id and server that later
 * signals are matched against. Callbacks that run after the Notifier is gone find State closed and
 * only release what they hold.
 */
#include "desktop/notify.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

namespace qy::ui {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Quillory";
constexpr const char* kIcon = "quillory";
constexpr const char* kSummary = "Quillory reminder";
constexpr const char* kShow = "Show";  // the default action's label, where a server shows one
constexpr const char* kDesktopEntry = "quillory";
// Counts separately for each call: with a silent server, a first text goes out after 5 s, escaped,
// and its Notify is given up 5 s later.
constexpr int kTimeoutMs = 5000;
constexpr std::size_t kRemembered = 64;  // notifications whose actions are still listened for

std::string owned(gchar* text) {
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

}  // namespace

// Touched only on the event-loop thread: posts arrive there as idle callbacks, and the bus
// delivers its replies and signals to the default main context, which that thread runs.
struct Notifier::State {
  enum class Bus { none, connecting, ready };
  struct Posted {
    std::string server;  // unique bus name of the server that took it
    std::string token;
  };

  Activate activate;
  bool closed = false;
  Bus bus = Bus::none;
  GDBusConnection* connection = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint subscription = 0;
  std::vector<std::string> waiting;
  bool askingCapabilities = false;
  std::optional<bool> markup;  // whether the server reads markup in bodies
  std::map<guint32, Posted> posted;

  ~State() {
    if (connection) {
      g_object_unref(connection);
    }
    g_object_unref(cancel);
  }
};

namespace {

using Shared = std::shared_ptr<Notifier::State>;

// A reference to the state for a C callback's user data.
gpointer hold(const Shared& state) { return new Shared(state); }
// Frees the copy made by hold and returns another reference, which keeps the state alive until the
// callback ends. For one-shot callbacks only: a second take of the same pointer would free it
// twice.
Shared take(gpointer data) {
  std::unique_ptr<Shared> held(static_cast<Shared*>(data));
  return *held;
}
// For the signal subscription, whose callback can run many times: onSignal only borrows the
// reference, and GLib calls this once the subscription is gone.
void release(gpointer data) { delete static_cast<Shared*>(data); }

void pump(const Shared& state);

// The id is read on its own first because the second value differs: NotificationClosed carries a
// number there, the other two signals a string, so (us) is checked before text is read.
void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
              const gchar* name, GVariant* parameters, gpointer data) {
  Notifier::State& state = **static_cast<Shared*>(data);
  if (state.closed || !sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(parameters) != 2) {
    return;
  }
  guint32 id = 0;
  GVariant* first = g_variant_get_child_value(parameters, 0);
  if (g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32)) {
    id = g_variant_get_uint32(first);
  }
  g_variant_unref(first);
  const auto found = state.posted.find(id);
  // Only the server that took the notification speaks for it.
  if (found == state.posted.end() || found->second.server != sender) {
    return;
  }
  const std::string_view signal = name ? name : "";
  if (signal == "NotificationClosed") {
    state.posted.erase(found);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    return;
  }
  const gchar* text = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &text);
  if (signal == "ActivationToken") {
    // Held for the ActionInvoked that follows; if no token came, activate gets an empty one. text
    // points into parameters, so it is copied here.
    found->second.token = text;
  } else if (signal == "ActionInvoked" && std::string_view(text) == "default") {
    // Moved out before erase destroys the entry. With the entry gone, a repeated ActionInvoked for
    // this id does nothing.
    const std::string token = std::move(found->second.token);
    state.posted.erase(found);
    if (state.activate) {
      state.activate(token);
    }
  }
}

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
  const Shared state = take(data);
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
      G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) {
    return;  // no server, or it did not answer in time
  }
  GVariant* body = g_dbus_message_get_body(reply);
  const gchar* server = g_dbus_message_get_sender(reply);
  // An error from the server also arrives as a reply message, so its type is checked before the
  // body is read as an id.
  if (!state->closed && server && g_dbus_message_get_message_type(reply) ==
                                      G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    guint32 id = 0;
    g_variant_get(body, "(u)", &id);
    state->posted[id] = {server, {}};
    // The map is ordered by id, so the lowest goes first: with ids 1 to 65 held, 1 is forgotten
    // and a click on it no longer activates anything.
    while (state->posted.size() > kRemembered) {
      state->posted.erase(state->posted.begin());
    }
  }
  g_object_unref(reply);
}

void notify(const Shared& state, const std::string& text) {
  // D-Bus strings must be valid UTF-8, so invalid bytes are replaced first.
  std::string body = owned(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  // A server that reads markup would take "<" and "&" in the user's text as tags (links and
  // images among them); one that is known not to shows the text as it is.
  if (state->markup.value_or(true)) {
    // Also done while markup is unset because GetCapabilities failed. The 5 characters of "a & b"
    // become 9.
    body = owned(g_markup_escape_text(body.c_str(), -1));
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // A flat list of key and label pairs; "default" is the key onSignal looks for.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", kShow);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  GDBusMessage* message = g_dbus_message_new_method_call(kService, kPath, kInterface, "Notify");
  // g_variant_new ends both builders and the message takes the floating body, so none is freed
  // here. The 0 replaces no earlier notification; -1 leaves the display time to the server.
  g_dbus_message_set_body(message, g_variant_new("(susssasa{sv}i)", kAppName, 0u, kIcon,
                                                 kSummary, body.c_str(), &actions, &hints, -1));
  // The reply's sender is the server's unique name, which its signals must come from.
  g_dbus_connection_send_message_with_reply(state->connection, message,
                                            G_DBUS_SEND_MESSAGE_FLAGS_NONE, kTimeoutMs, nullptr,
                                            state->cancel, onNotified, hold(state));
  g_object_unref(message);
}

void drain(const Shared& state) {
  std::vector<std::string> texts = std::move(state->waiting);
  state->waiting.clear();
  for (const std::string& text : texts) {
    notify(state, text);
  }
}

// A failed call leaves markup unset but still sends what waits; the next pump asks again.
void onCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
  const Shared state = take(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (state->closed) {
    if (reply) {
      g_variant_unref(reply);
    }
    return;
  }
  state->askingCapabilities = false;
  if (reply) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    bool markup = false;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) {
      markup = markup || std::string_view(name) == "body-markup";
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    state->markup = markup;
  }
  drain(state);
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  const Shared state = take(data);
  GDBusConnection* connection = g_bus_get_finish(result, nullptr);
  if (state->closed) {
    if (connection) {
      g_object_unref(connection);
    }
    return;
  }
  if (!connection) {
    state->bus = Notifier::State::Bus::none;  // the next reminder looks again
    state->waiting.clear();
    return;
  }
  // The bus going away must not take the program with it.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  state->connection = connection;
  state->bus = Notifier::State::Bus::ready;
  // The null member takes in every signal of the interface. The subscription holds the state and
  // the state holds the connection, so neither is freed until ~Notifier unsubscribes.
  state->subscription = g_dbus_connection_signal_subscribe(
      connection, kService, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onSignal, hold(state), release);
  pump(state);
}

// Moves the waiting texts one step on without blocking. While an answer is due it starts nothing,
// since that callback goes on with all of waiting: three posts before the bus answers lead to one
// g_bus_get and one GetCapabilities.
void pump(const Shared& state) {
  if (state->closed || state->waiting.empty()) {
    return;
  }
  switch (state->bus) {
    case Notifier::State::Bus::none:
      state->bus = Notifier::State::Bus::connecting;
      g_bus_get(G_BUS_TYPE_SESSION, state->cancel, onBus, hold(state));
      return;
    case Notifier::State::Bus::connecting:
      return;
    case Notifier::State::Bus::ready:
      break;
  }
  if (g_dbus_connection_is_closed(state->connection)) {
    state->waiting.clear();
    return;
  }
  if (state->markup.has_value()) {
    drain(state);
  } else if (!state->askingCapabilities) {
    state->askingCapabilities = true;
    g_dbus_connection_call(state->connection, kService, kPath, kInterface, "GetCapabilities",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                           state->cancel, onCapabilities, hold(state));
  }
}

struct Posting {
  Shared state;
  std::vector<std::string> texts;
};

gboolean onPost(gpointer data) {
  std::unique_ptr<Posting> posting(static_cast<Posting*>(data));
  if (!posting->state->closed) {
    auto& waiting = posting->state->waiting;
    waiting.insert(waiting.end(), posting->texts.begin(), posting->texts.end());
    pump(posting->state);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Notifier::Notifier(Activate activate) : state_(std::make_shared<State>()) {
  state_->activate = std::move(activate);
}

// Must run on the event-loop thread, as State has no lock. Cancelled calls still run their
// callbacks, which free their references, so closed is set first. A nonzero subscription means
// onBus has set connection.
Notifier::~Notifier() {
  state_->closed = true;
  state_->activate = nullptr;
  state_->waiting.clear();
  g_cancellable_cancel(state_->cancel);
  if (state_->subscription != 0) {
    g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
  }
}

// Only copies the state pointer and the texts, and g_idle_add may be called from any thread, so
// this needs no lock on State.
void Notifier::post(const std::vector<std::string>& texts) {
  if (texts.empty()) {
    return;
  }
  g_idle_add(onPost, new Posting{state_, texts});
}

}  // namespace qy::ui
