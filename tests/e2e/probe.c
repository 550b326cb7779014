/* A reading glass for the end-to-end run, loaded into the real, unchanged program with
 * LD_PRELOAD. It wraps the webview library's webview_create to bind one more page call,
 * qy_probe, and serves a FIFO: every line "ID<TAB>EXPRESSION" written to QY_PROBE_DIR/in is
 * evaluated in the page on the event-loop thread (awaited when it is a promise), and one
 * line of JSON ["ID",{"ok":bool,"v":value}] is appended to QY_PROBE_DIR/out.
 *
 * It reads the page's own state (texts, attributes, boxes) and, where the window cannot
 * be driven, lets the run call the page's real bindings in the same process. It changes
 * nothing the program does on its own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef void* webview_t;
typedef webview_t (*create_fn)(int, void*);
typedef int (*destroy_fn)(webview_t);
typedef int (*dispatch_fn)(webview_t, void (*)(webview_t, void*), void*);
typedef int (*eval_fn)(webview_t, const char*);
typedef int (*bind_fn)(webview_t, const char*, void (*)(const char*, const char*, void*), void*);
typedef int (*return_fn)(webview_t, const char*, int, const char*);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static webview_t view;
static int gone;
static int outFd = -1;

static struct {
  create_fn create;
  destroy_fn destroy;
  dispatch_fn dispatch;
  eval_fn eval;
  bind_fn bind;
  return_fn ret;
} lib;
static pthread_once_t found = PTHREAD_ONCE_INIT;

/* dlsym gives an object pointer; copying its bytes avoids the cast ISO C forbids. */
static void take(void* target, size_t size, const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (!f || size != sizeof f) {
    fprintf(stderr, "probe: %s not found\n", name);
    abort();
  }
  memcpy(target, &f, size);
}

static void find(void) {
  take(&lib.create, sizeof lib.create, "webview_create");
  take(&lib.destroy, sizeof lib.destroy, "webview_destroy");
  take(&lib.dispatch, sizeof lib.dispatch, "webview_dispatch");
  take(&lib.eval, sizeof lib.eval, "webview_eval");
  take(&lib.bind, sizeof lib.bind, "webview_bind");
  take(&lib.ret, sizeof lib.ret, "webview_return");
}

/* Runs on the event-loop thread: wraps the expression so every outcome comes back. */
static void evaluate(webview_t w, void* arg) {
  char* line = arg;
  char* tab = strchr(line, '\t');
  if (tab) {
    *tab = '\0';
    const char* id = line;
    const char* expr = tab + 1;
    const char* fmt =
        "(async()=>{let r;try{r={ok:true,v:await (%s)}}catch(e){r={ok:false,v:String(e)}}"
        "if(r.v===undefined)r.v=null;window.qy_probe(%s,r)})();";
    size_t n = strlen(fmt) + strlen(expr) + strlen(id) + 1;
    char* script = malloc(n);
    if (script) {
      snprintf(script, n, fmt, expr, id);
      lib.eval(w, script);
      free(script);
    }
  }
  free(line);
}

/* The page's answer: one line, written with one call so lines never interleave. */
static void report(const char* seq, const char* req, void* arg) {
  (void)arg;
  size_t n = strlen(req);
  char* text = malloc(n + 2);
  if (text) {
    memcpy(text, req, n);
    text[n] = '\n';
    if (outFd >= 0 && write(outFd, text, n + 1) < 0) perror("probe: write");
    free(text);
  }
  lib.ret(view, seq, 0, "null");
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
    if (!copy) continue;
    pthread_mutex_lock(&lock);
    if (!gone && view) {
      lib.dispatch(view, evaluate, copy);
    } else {
      free(copy);
    }
    pthread_mutex_unlock(&lock);
  }
  free(line);
  return NULL;
}

/* Only this process is probed: the web engine's helpers and the tunnel's commands start
 * without it (the sandboxed helpers could not even open it). */
__attribute__((constructor)) static void keepToSelf(void) { unsetenv("LD_PRELOAD"); }

webview_t webview_create(int debug, void* window) {
  pthread_once(&found, find);
  webview_t w = lib.create(debug, window);
  const char* dir = getenv("QY_PROBE_DIR");
  if (!w || !dir || view) return w;
  char path[4096];
  snprintf(path, sizeof path, "%s/out", dir);
  outFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  view = w;
  lib.bind(w, "qy_probe", report, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, serve, strdup(dir)) == 0) pthread_detach(thread);
  return w;
}

int webview_destroy(webview_t w) {
  pthread_once(&found, find);
  pthread_mutex_lock(&lock);
  if (w == view) gone = 1;
  pthread_mutex_unlock(&lock);
  return lib.destroy(w);
}
