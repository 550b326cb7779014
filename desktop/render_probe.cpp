// This machine's facts for chooseRendering, and the choice put in place: before GTK and
// WebKit read their variables, that is before the web view is made.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

#include "desktop/render.h"

namespace qy::ui {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool renderNode() {
  DIR* dir = ::opendir("/dev/dri");
  if (!dir) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    found = found || std::strncmp(entry->d_name, "renderD", 7) == 0;
  }
  ::closedir(dir);
  return found;
}

// Whether GTK's display can draw with the GPU: on X11 only a server with DRI3 lets a client
// render directly (Xvfb and VNC servers have none); a Wayland compositor on a machine with a
// render node hands its buffers to the GPU.
bool displayDraws(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    // A connection of its own, closed at once: the question is one round trip.
    Display* x = XOpenDisplay(gdk_display_get_name(display));
    if (!x) {
      return false;
    }
    int opcode = 0, event = 0, error = 0;
    const bool dri3 = XQueryExtension(x, "DRI3", &opcode, &event, &error);
    XCloseDisplay(x);
    return dri3;
  }
#endif
  (void)display;
  return true;
}

// The renderer of a GL context of GTK's own display. GTK keeps the display's GL set up,
// which its GL renderer then uses, so with a GPU nothing is loaded twice.
std::string glRenderer(GdkDisplay* display) {
  GError* error = nullptr;
  GdkGLContext* context = gdk_display_create_gl_context(display, &error);
  if (!context || !gdk_gl_context_realize(context, &error)) {
    g_clear_error(&error);
    g_clear_object(&context);
    return {};
  }
  gdk_gl_context_make_current(context);
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::string renderer = name ? name : "";
  gdk_gl_context_clear_current();
  g_object_unref(context);
  return renderer;
}

}  // namespace

Machine thisMachine() {
  Machine machine;
  machine.cpuPainting = env("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  machine.alwaysSoftware = env("LIBGL_ALWAYS_SOFTWARE");
  machine.galliumDriver = env("GALLIUM_DRIVER");
  // Without a render node there is no GPU to ask about, and GTK need not start yet.
  if (!machine.cpuPainting && renderNode() && gtk_init_check()) {
    if (GdkDisplay* display = gdk_display_get_default()) {
      machine.gpu = displayDraws(display);
      machine.glRenderer = [display] { return glRenderer(display); };
    }
  }
  return machine;
}

void applyRendering(const Rendering& rendering) {
  if (!rendering.cpuPainting.empty()) {
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", rendering.cpuPainting.c_str(), 1);
  }
}

}  // namespace qy::ui
