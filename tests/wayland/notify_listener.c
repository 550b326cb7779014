// A notification server of the tests' own: owns org.freedesktop.Notifications on the
// session bus and writes one line per Notify call to RECORD, fields split by tabs:
//   notify APP_NAME ICON SUMMARY BODY ACTIONS DESKTOP_ENTRY
// (ACTIONS joined by commas). With TOKEN given, it answers every notification as a user's
// click would: ActivationToken(id, TOKEN), then ActionInvoked(id, "default").
//   notify_listener RECORD [TOKEN]
// Prints "ready" once the name is its own.
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

// The introspection data that bus() registers. GDBus checks incoming calls against it, so call()
// only sees the methods named here, with arguments of these types, and can unpack them unchecked.
static const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='ActivationToken'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

static FILE* record;
static const char* token;
// Incremented before use, so the first id is 1; the notification specification does not allow 0.
static guint32 last_id;

// What one delayed click needs. call() allocates it with its own reference to the connection, and
// click() releases both.
typedef struct {
  GDBusConnection* connection;
  guint32 id;
} Click;

static gboolean click(gpointer data) {
  Click* c = data;
  const char* path = "/org/freedesktop/Notifications";
  const char* iface = "org.freedesktop.Notifications";
  // The token goes out before the action, so the app already holds it when ActionInvoked makes it
  // act. The NULL destination broadcasts the signal.
  g_dbus_connection_emit_signal(c->connection, NULL, path, iface, "ActivationToken",
                                g_variant_new("(us)", c->id, token), NULL);
  g_dbus_connection_emit_signal(c->connection, NULL, path, iface, "ActionInvoked",
                                g_variant_new("(us)", c->id, "default"), NULL);
  // Reason 2 is the specification's code for a notification dismissed by the user.
  g_dbus_connection_emit_signal(c->connection, NULL, path, iface, "NotificationClosed",
                                g_variant_new("(uu)", c->id, 2u), NULL);
  g_object_unref(c->connection);
  g_free(c);
  // The timeout must run once only: c is already freed.
  return G_SOURCE_REMOVE;
}

static void call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                 const gchar* iface, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
  (void)sender, (void)path, (void)iface, (void)data;
  if (strcmp(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings point into params and are not freed here; the iterator and the hints are
    // ours to release. The strings are used before the reply, which gives up the invocation that
    // keeps params alive.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    GString* joined = g_string_new("");
    const gchar* action;
    // Actions arrive as a flat list of key and label in turn, so "default", "Open" is recorded as
    // "default,Open".
    while (g_variant_iter_loop(actions, "&s", &action)) {
      g_string_append_printf(joined, "%s%s", joined->len ? "," : "", action);
    }
    // The lookup leaves entry alone when the hint is absent or not a string, so the line then ends
    // in an empty last field.
    const gchar* entry = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    fprintf(record, "notify\t%s\t%s\t%s\t%s\t%s\t%s\n", app, icon, summary, body, joined->str,
            entry);
    // Flushed before the reply, so the line is in the file by the time the caller has its id.
    fflush(record);
    g_string_free(joined, TRUE);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    // A new id is given even when the caller asked to replace an earlier notification.
    guint32 id = ++last_id;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    if (token) {
      Click* c = g_new0(Click, 1);
      c->connection = g_object_ref(connection);
      c->id = id;
      // The reply is sent first and the click waits 300 ms, which gives the caller time to store
      // the id the signals will name.
      g_timeout_add(300, click, c);
    }
  } else if (strcmp(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", "body-markup", NULL};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "notify_listener", "quillory tests", "1", "1.2"));
  } else {
    // Of the declared methods only CloseNotification is left: it gets an empty reply, with no
    // record and no NotificationClosed signal.
    g_dbus_method_invocation_return_value(invocation, NULL);
  }
}

static const GDBusInterfaceVTable kVtable = {call, NULL, NULL, {0}};

static void acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  // GDBus calls bus() before it asks for the name, so the object is already registered when a
  // waiting test reads this.
  printf("ready\n");
  fflush(stdout);
}

// Also called when there is no session bus, or when another server owns the name, since
// DO_NOT_QUEUE rules out waiting for it.
static void lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name;
  fprintf(stderr, "notify_listener: lost or never had the name\n");
  g_main_loop_quit(data);
}

static void bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name, (void)data;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                    info->interfaces[0], &kVtable, NULL, NULL, NULL);
  // The registration keeps its own reference to the interface description.
  g_dbus_node_info_unref(info);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: notify_listener RECORD [TOKEN]\n");
    return 2;
  }
  record = fopen(argv[1], "a");
  if (!record) {
    perror(argv[1]);
    return 1;
  }
  token = argc > 2 ? argv[2] : NULL;
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, bus, acquired, lost, loop, NULL);
  g_main_loop_run(loop);
  // Only lost() quits the loop, so getting here is a failure.
  return 1;
}
