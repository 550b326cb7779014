// Preloaded into the app by the tests: notes each activation token GTK is handed and each
// present, in the file QY_TEST_PRESENT_RECORD names, then does the real thing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct _GtkWindow GtkWindow;

static void note(const char* what, const char* detail) {
  const char* path = getenv("QY_TEST_PRESENT_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (!f) {
    return;
  }
  fprintf(f, detail ? "%s\t%s\n" : "%s\n", what, detail);
  fclose(f);
}

void gtk_window_set_startup_id(GtkWindow* window, const char* id) {
  void (*real)(GtkWindow*, const char*);
  *(void**)(&real) = dlsym(RTLD_NEXT, "gtk_window_set_startup_id");
  note("startup-id", id ? id : "");
  real(window, id);
}

void gtk_window_present(GtkWindow* window) {
  void (*real)(GtkWindow*);
  *(void**)(&real) = dlsym(RTLD_NEXT, "gtk_window_present");
  note("present", NULL);
  real(window);
}

// Only the program itself: its web processes run sandboxed, where this file is out of reach.
__attribute__((constructor)) static void forget(void) { unsetenv("LD_PRELOAD"); }
