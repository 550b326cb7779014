/* X11 helper for the real-window tests and the window benchmark.
 *
 *   xprobe wm                  a minimal window manager: maps windows, minimises on
 *                              WM_CHANGE_STATE, keeps _NET_WM_STATE as clients ask
 *   xprobe paint NAME MS       waits for the window NAME to show a black page; prints the
 *                              Unix time in ms when it did
 *   xprobe state NAME          prints "above=0|1 viewable=0|1"
 *   xprobe close NAME          asks the window to close, as a title bar's button would
 *   xprobe minimise NAME       asks the window manager to minimise it
 *   xprobe gone NAME           succeeds when no window NAME exists now
 *   xprobe typist NAME         opens a window NAME that takes the keyboard focus and prints
 *                              each key typed into it ("key C"), and "focus in"/"focus out"
 *   xprobe stacking            prints the managed windows' names, bottom to top; fails
 *                              while no window manager keeps that list
 *   xprobe focus               prints the name of the window that has the keyboard focus
 * A window manager that reparents is looked through with its _NET_CLIENT_LIST.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

static int ignore(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static long long nowMs(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static int named(Display* d, Window w, const char* name) {
  char* title = NULL;
  int same = 0;
  if (XFetchName(d, w, &title) && title) {
    same = strcmp(title, name) == 0;
    XFree(title);
  }
  return same;
}

/* The windows listed in a window-list property of the root, or NULL; *n is their count. */
static Window* clientList(Display* d, const char* property, unsigned long* n) {
  Atom type = None;
  int format;
  unsigned long after;
  unsigned char* data = NULL;
  *n = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 1024, False,
                         XA_WINDOW, &type, &format, n, &after, &data) != Success ||
      type != XA_WINDOW || !data) {
    if (data) XFree(data);
    *n = 0;
    return NULL;
  }
  return (Window*)data;
}

static int hasProperty(Display* d, Window w, const char* property) {
  int n = 0;
  Atom* props = XListProperties(d, w, &n);
  Atom want = XInternAtom(d, property, False);
  int found = 0;
  for (int i = 0; i < n; i++) found |= props[i] == want;
  if (props) XFree(props);
  return found;
}

/* The toplevel named so. GTK names its hidden group leader after the application too, so
 * an unmanaged window counts only when it says what type of window it is. */
static Window find(Display* d, const char* name) {
  Window root, parent, *kids = NULL, found = 0;
  unsigned long count;
  Window* list = clientList(d, "_NET_CLIENT_LIST", &count);
  for (unsigned long i = 0; i < count && !found; i++) {
    if (named(d, list[i], name)) found = list[i];
  }
  if (list) XFree(list);
  unsigned n = 0;
  if (!found && XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; i++) {
      if (named(d, kids[i], name) && hasProperty(d, kids[i], "_NET_WM_WINDOW_TYPE")) found = kids[i];
    }
    if (kids) XFree(kids);
  }
  return found;
}

static Window waitFor(Display* d, const char* name, long long deadline) {
  for (;;) {
    Window w = find(d, name);
    if (w || nowMs() > deadline) return w;
    usleep(5000);
  }
}

/* 1 for a dark pixel, 0 for a light one, -1 otherwise or when it cannot be read. */
static int shade(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return -1;
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  unsigned long r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  if (r < 48 && g < 48 && b < 48) return 1;
  if (r > 200 && g > 200 && b > 200) return 0;
  return -1;
}

/* The toolkit first draws its light background; the page has painted when two of three
 * spots away from the bead and the text have turned black. A window's contents before
 * its first drawing are undefined (often black), hence the light state first. */
static int paint(Display* d, const char* name, long long timeout) {
  long long deadline = nowMs() + timeout;
  Window w = waitFor(d, name, deadline);
  if (!w) return 1;
  int light = 0;
  while (nowMs() <= deadline) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width > 20) {
      int s[3] = {shade(d, w, a.width / 2, 6), shade(d, w, a.width / 10, a.height * 3 / 10),
                  shade(d, w, a.width * 9 / 10, a.height * 6 / 10)};
      int dark = (s[0] == 1) + (s[1] == 1) + (s[2] == 1);
      if ((s[0] == 0) + (s[1] == 0) + (s[2] == 0) >= 2) light = 1;
      if (light && dark >= 2) {
        printf("%lld\n", nowMs());
        return 0;
      }
    }
    usleep(5000);
  }
  return 1;
}

static int hasAtom(Display* d, Window w, Atom prop, Atom want) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = NULL;
  int found = 0;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    for (unsigned long i = 0; i < n; i++) found |= ((Atom*)data)[i] == want;
    XFree(data);
  }
  return found;
}

/* Applies one _NET_WM_STATE request: 0 remove, 1 add, 2 toggle. */
static void changeState(Display* d, Window w, long action, Atom what) {
  Atom prop = XInternAtom(d, "_NET_WM_STATE", False);
  Atom type, list[64];
  int format, n = 0;
  unsigned long count = 0, after;
  unsigned char* data = NULL;
  int had = 0;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    for (unsigned long i = 0; i < count && n < 63; i++) {
      Atom a = ((Atom*)data)[i];
      if (a == what) had = 1;
      else list[n++] = a;
    }
    XFree(data);
  }
  if (action == 1 || (action == 2 && !had)) list[n++] = what;
  XChangeProperty(d, w, prop, XA_ATOM, 32, PropModeReplace, (unsigned char*)list, n);
  printf("%s 0x%lx\n", (action == 1 || (action == 2 && !had)) ? "add" : "remove", w);
  fflush(stdout);
}

static void setWmState(Display* d, Window w, long state) {
  Atom prop = XInternAtom(d, "WM_STATE", False);
  long data[2] = {state, None};
  XChangeProperty(d, w, prop, prop, 32, PropModeReplace, (unsigned char*)data, 2);
}

static int wm(Display* d) {
  Window root = DefaultRootWindow(d);
  Atom netState = XInternAtom(d, "_NET_WM_STATE", False);
  Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  Atom changeWm = XInternAtom(d, "WM_CHANGE_STATE", False);
  XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapRequest) {
      setWmState(d, e.xmaprequest.window, NormalState);
      XMapWindow(d, e.xmaprequest.window);
    } else if (e.type == ConfigureRequest) {
      XWindowChanges c;
      c.x = e.xconfigurerequest.x;
      c.y = e.xconfigurerequest.y;
      c.width = e.xconfigurerequest.width;
      c.height = e.xconfigurerequest.height;
      c.border_width = e.xconfigurerequest.border_width;
      c.sibling = e.xconfigurerequest.above;
      c.stack_mode = e.xconfigurerequest.detail;
      XConfigureWindow(d, e.xconfigurerequest.window,
                       (unsigned)e.xconfigurerequest.value_mask, &c);
    } else if (e.type == ClientMessage && e.xclient.message_type == netState) {
      for (int i = 1; i <= 2; i++) {
        Atom what = (Atom)e.xclient.data.l[i];
        if (!what) continue;
        if (what == hidden && e.xclient.data.l[0] == 0) {
          /* Asked out of the minimised state: restored, as EWMH window managers do. */
          setWmState(d, e.xclient.window, NormalState);
          XMapRaised(d, e.xclient.window);
          printf("restored 0x%lx\n", e.xclient.window);
          fflush(stdout);
          continue;
        }
        changeState(d, e.xclient.window, e.xclient.data.l[0], what);
      }
    } else if (e.type == ClientMessage && e.xclient.message_type == changeWm &&
               e.xclient.data.l[0] == IconicState) {
      setWmState(d, e.xclient.window, IconicState);
      XUnmapWindow(d, e.xclient.window);
      printf("minimised 0x%lx\n", e.xclient.window);
      fflush(stdout);
    }
    XFlush(d);
  }
  return 0;
}

/* A small window that wants the keyboard focus and reports what it gets. */
static int typist(Display* d, const char* name) {
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, (unsigned)DisplayWidth(d, screen),
                                 (unsigned)DisplayHeight(d, screen), 0, BlackPixel(d, screen),
                                 WhitePixel(d, screen));
  XStoreName(d, w, name);
  XWMHints hints;
  memset(&hints, 0, sizeof hints);
  hints.flags = InputHint | StateHint;
  hints.input = True;
  hints.initial_state = NormalState;
  XSetWMHints(d, w, &hints);
  XSelectInput(d, w, KeyPressMask | FocusChangeMask | ExposureMask);
  XMapWindow(d, w);
  XFlush(d);
  printf("ready 0x%lx\n", w);
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == KeyPress) {
      char text[8];
      KeySym sym;
      int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, NULL);
      text[n > 0 ? n : 0] = 0;
      if (n > 0 && text[0] > ' ') printf("key %s\n", text);
    } else if (e.type == FocusIn) {
      printf("focus in\n");
    } else if (e.type == FocusOut) {
      printf("focus out\n");
    }
    fflush(stdout);
  }
  return 0;
}

static void printName(Display* d, Window w) {
  char* title = NULL;
  if (XFetchName(d, w, &title) && title) {
    printf("%s\n", title);
    XFree(title);
  } else {
    printf("0x%lx\n", w);
  }
}

/* The managed toplevel that holds w: w itself or the nearest ancestor that is listed. */
static Window client(Display* d, Window w) {
  unsigned long count;
  Window* list = clientList(d, "_NET_CLIENT_LIST", &count);
  Window found = 0;
  while (w && !found) {
    for (unsigned long i = 0; i < count && !found; i++) {
      if (list[i] == w) found = w;
    }
    Window root, parent, *kids = NULL;
    unsigned n = 0;
    if (found || !XQueryTree(d, w, &root, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    w = parent == root ? 0 : parent;
  }
  if (list) XFree(list);
  return found;
}

static void message(Display* d, Window w, Window to, long mask, const char* type, long l0, long l1) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  XSendEvent(d, to, False, mask, &e);
  XFlush(d);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xprobe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore);
  const char* cmd = argv[1];
  if (strcmp(cmd, "wm") == 0) return wm(d);
  if (strcmp(cmd, "stacking") == 0) {
    unsigned long count;
    Window* list = clientList(d, "_NET_CLIENT_LIST_STACKING", &count);
    for (unsigned long i = 0; i < count; i++) printName(d, list[i]);
    if (!list) return 1; /* no window manager keeps the list (yet) */
    XFree(list);
    return 0;
  }
  if (strcmp(cmd, "focus") == 0) {
    Window w;
    int revert;
    XGetInputFocus(d, &w, &revert);
    Window c = w > PointerRoot ? client(d, w) : 0;
    if (!c) {
      printf("none\n");
      return 1;
    }
    printName(d, c);
    return 0;
  }
  if (argc < 3) return 2;
  if (strcmp(cmd, "typist") == 0) return typist(d, argv[2]);
  if (strcmp(cmd, "gone") == 0) return find(d, argv[2]) ? 1 : 0;
  if (strcmp(cmd, "paint") == 0) return paint(d, argv[2], argc > 3 ? atoll(argv[3]) : 60000);
  Window w = waitFor(d, argv[2], nowMs() + 10000);
  if (!w) {
    fprintf(stderr, "xprobe: no window %s\n", argv[2]);
    return 1;
  }
  if (strcmp(cmd, "state") == 0) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    printf("above=%d viewable=%d\n",
           hasAtom(d, w, XInternAtom(d, "_NET_WM_STATE", False),
                   XInternAtom(d, "_NET_WM_STATE_ABOVE", False)),
           a.map_state == IsViewable);
    return 0;
  }
  if (strcmp(cmd, "close") == 0) {
    message(d, w, w, NoEventMask, "WM_PROTOCOLS", (long)XInternAtom(d, "WM_DELETE_WINDOW", False),
            CurrentTime);
    return 0;
  }
  if (strcmp(cmd, "minimise") == 0) {
    message(d, w, DefaultRootWindow(d), SubstructureRedirectMask | SubstructureNotifyMask,
            "WM_CHANGE_STATE", IconicState, 0);
    return 0;
  }
  return 2;
}
