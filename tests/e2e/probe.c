/* A reading glass for the end-to-end run, loaded into the real, unchanged program with
 * LD_PRELOAD. It wraps WebKit's webkit_web_view_load_html: before the page's first load it
 * gives the page one more call, qy_probe, and serves a FIFO: every line "ID<TAB>EXPRESSION"
 * written to QY_PROBE_DIR/in is evaluated in the page on the event-loop thread (awaited
 * when it is a promise), and one line of JSON ["ID",{"ok":bool,"v":value}] is appended to
 * QY_PROBE_DIR/out.
 *
 * It reads the page's own state (texts, attributes, boxes) and, where the window cannot
 * be driven, lets the run call the page's real bindings in the same process. It changes
 * nothing the program does on its own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <webkit/webkit.h>

typedef void (*load_fn)(WebKitWebView*, const gchar*, const gchar*);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static WebKitWebView* view;
static int gone;
static int outFd = -1;
static load_fn load;

/* Runs on the event-loop thread: wraps the expression so every outcome comes back. */
static gboolean evaluate(gpointer arg) {
  char* line = arg;
  char* tab = strchr(line, '\t');
  pthread_mutex_lock(&lock);
  WebKitWebView* w = gone ? NULL : view;
  pthread_mutex_unlock(&lock);
  if (tab && w) {
    *tab = '\0';
    const char* id = line;
    const char* expr = tab + 1;
    const char* fmt =
        "(async()=>{let r;try{r={ok:true,v:await (%s)}}catch(e){r={ok:false,v:String(e)}}"
        "if(r.v===undefined)r.v=null;window.qy_probe(%s,r)})();";
    gchar* script = g_strdup_printf(fmt, expr, id);
    webkit_web_view_evaluate_javascript(w, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
  }
  free(line);
  return G_SOURCE_REMOVE;
}

/* The page's answer: one line, written with one call so lines never interleave. */
static void report(WebKitUserContentManager* manager, JSCValue* value, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(value);
  if (!text) return;
  size_t n = strlen(text);
  char* line = malloc(n + 2);
  if (line) {
    memcpy(line, text, n);
    line[n] = '\n';
    if (outFd >= 0 && write(outFd, line, n + 1) < 0) perror("probe: write");
    free(line);
  }
  g_free(text);
}

static void* serve(void* arg) {
  const char* dir = arg;
  char path[4096];
  snprintf(path, sizeof path, "%s/in", dir);
  /* Opened for writing as well, so the FIFO never reads as ended between writers. */
  FILE* in = fopen(path, "r+");
  if (!in) {
    perror("probe: in");
    return NULL;
  }
  char* line = NULL;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&line, &cap, in)) > 0) {
    if (line[got - 1] == '\n') line[got - 1] = '\0';
    char* copy = strdup(line);
    if (copy) g_idle_add(evaluate, copy);
  }
  free(line);
  return NULL;
}

static void viewGone(GtkWidget* widget, gpointer data) {
  (void)widget;
  (void)data;
  pthread_mutex_lock(&lock);
  gone = 1;
  pthread_mutex_unlock(&lock);
}

/* Only this process is probed: the web engine's helpers and the tunnel's commands start
 * without it (the sandboxed helpers could not even open it). The program's own next image
 * (the keeper without a window, or the window again) is the same program and keeps it,
 * with the fake clock. */
static char* preload;
__attribute__((constructor)) static void keepToSelf(void) {
  const char* value = getenv("LD_PRELOAD");
  if (value) preload = strdup(value);
  unsetenv("LD_PRELOAD");
}

int execv(const char* path, char* const argv[]) {
  static int (*real)(const char*, char* const[]);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "execv");
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (preload && (strcmp(base, "quillory") == 0 || strcmp(base, "quillory-keeper") == 0)) {
    setenv("LD_PRELOAD", preload, 1);
  }
  return real(path, argv);
}

void webkit_web_view_load_html(WebKitWebView* w, const gchar* content, const gchar* base) {
  if (!load) {
    /* dlsym gives an object pointer; copying its bytes avoids the cast ISO C forbids. */
    void* f = dlsym(RTLD_NEXT, "webkit_web_view_load_html");
    if (!f) abort();
    memcpy(&load, &f, sizeof f);
  }
  const char* dir = getenv("QY_PROBE_DIR");
  if (dir && !view) {
    char path[4096];
    snprintf(path, sizeof path, "%s/out", dir);
    outFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    view = w;
    g_signal_connect(w, "destroy", G_CALLBACK(viewGone), NULL);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(w);
    webkit_user_content_manager_register_script_message_handler(manager, "qy_probe", NULL);
    g_signal_connect(manager, "script-message-received::qy_probe", G_CALLBACK(report), NULL);
    WebKitUserScript* script = webkit_user_script_new(
        "window.qy_probe = (id, r) => window.webkit.messageHandlers.qy_probe.postMessage("
        "JSON.stringify([id, r]));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, strdup(dir)) == 0) pthread_detach(thread);
  }
  load(w, content, base);
}
