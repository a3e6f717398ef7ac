// Test helper: finds a top-level window by its title on the current X
// display and waits for it, closes it the way a window manager does
// (WM_DELETE_WINDOW), or saves a screenshot of it as PNG.
//   x11_window_tool wait TITLE TIMEOUT_MS
//   x11_window_tool gone TITLE TIMEOUT_MS
//   x11_window_tool close TITLE
//   x11_window_tool shot TITLE FILE.png
//   x11_window_tool iconify TITLE  (minimises it as a window manager does:
//                                   WM_STATE Iconic, then unmapped)
//   x11_window_tool focus TITLE    (gives it the keyboard focus; "-" takes the focus away)
//   x11_window_tool icon TITLE     (exit 0 when the window carries an icon image)
//   x11_window_tool list -      (titled top-level windows, for diagnosis)
//   x11_window_tool fits TITLE  (prints where the window lies on the screen;
//                                exit 0 when all of it is on the screen)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string windowTitle(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, netName, 0, 4096, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

Window findViewable(Display* dpy, Window root, const std::string& title) {
  Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &children, &n)) return 0;
  // Children come bottom to top: the last match is the one on top (a
  // modal dialog over its window, as a user would see it).
  Window found = 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
        windowTitle(dpy, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

Window waitFor(Display* dpy, const std::string& title, int timeoutMs, bool present) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Window w = findViewable(dpy, DefaultRootWindow(dpy), title);
    if ((w != 0) == present) return present ? w : 1;
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s wait|gone|close|shot TITLE [ARG]\n", argv[0]);
    return 2;
  }
  // A window may go between listing and asking about it (another test's
  // program quitting): such a window is simply not the one looked for.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  std::string cmd = argv[1], title = argv[2];
  int rc = 1;
  if (cmd == "wait" || cmd == "gone") {
    rc = waitFor(dpy, title, argc > 3 ? std::atoi(argv[3]) : 5000, cmd == "wait") ? 0 : 1;
  } else if (cmd == "list") {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(dpy, DefaultRootWindow(dpy), &r, &parent, &children, &n);
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      XGetWindowAttributes(dpy, children[i], &attrs);
      std::string t = windowTitle(dpy, children[i]);
      if (!t.empty()) std::printf("0x%lx %s %dx%d \"%s\"\n", children[i], attrs.map_state == IsViewable ? "viewable" : "hidden", attrs.width, attrs.height, t.c_str());
    }
    if (children) XFree(children);
    rc = 0;
  } else if (cmd == "close") {
    // A window can be unmapped for a moment while its toolkit settles it
    // (a file chooser does this under load): wait for it to be viewable again.
    (void)waitFor(dpy, title, argc > 3 ? std::atoi(argv[3]) : 10000, true);
    Window w = findViewable(dpy, DefaultRootWindow(dpy), title);
    if (w) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, w, False, NoEventMask, &ev);
      XFlush(dpy);
      rc = 0;
    }
  } else if (cmd == "iconify") {
    Window w = waitFor(dpy, title, argc > 3 ? std::atoi(argv[3]) : 10000, true);
    if (w) {
      Atom wmState = XInternAtom(dpy, "WM_STATE", False);
      long state[2] = {IconicState, None};
      XChangeProperty(dpy, w, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
      XUnmapWindow(dpy, w);
      XFlush(dpy);
      rc = 0;
    }
  } else if (cmd == "focus") {
    Window w = title == "-" ? None : findViewable(dpy, DefaultRootWindow(dpy), title);
    if (title == "-" || w) {
      XSetInputFocus(dpy, w, RevertToNone, CurrentTime);
      XFlush(dpy);
      rc = 0;
    }
  } else if (cmd == "icon") {
    Window w = findViewable(dpy, DefaultRootWindow(dpy), title);
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (w && XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type,
                                &format, &items, &after, &data) == Success && data) {
      rc = items == 2 ? 0 : 1;
      XFree(data);
    }
  } else if (cmd == "fits") {
    Window w = findViewable(dpy, DefaultRootWindow(dpy), title);
    XWindowAttributes attrs, root;
    int x = 0, y = 0;
    Window child;
    if (w && XGetWindowAttributes(dpy, w, &attrs) && XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &root) &&
        XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
      std::printf("\"%s\" %dx%d at %d,%d on a %dx%d screen\n", title.c_str(), attrs.width, attrs.height, x, y, root.width,
                  root.height);
      rc = x >= 0 && y >= 0 && x + attrs.width <= root.width && y + attrs.height <= root.height ? 0 : 1;
    }
  } else if (cmd == "shot" && argc > 3) {
    Window w = findViewable(dpy, DefaultRootWindow(dpy), title);
    XWindowAttributes attrs;
    if (w && XGetWindowAttributes(dpy, w, &attrs)) {
      XImage* img = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
      if (img) {
        GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
        guchar* px = gdk_pixbuf_get_pixels(pb);
        int stride = gdk_pixbuf_get_rowstride(pb);
        for (int y = 0; y < attrs.height; ++y) {
          for (int x = 0; x < attrs.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            guchar* o = px + y * stride + x * 3;
            o[0] = (p >> 16) & 0xff;
            o[1] = (p >> 8) & 0xff;
            o[2] = p & 0xff;
          }
        }
        rc = gdk_pixbuf_save(pb, argv[3], "png", nullptr, nullptr) ? 0 : 1;
        g_object_unref(pb);
        XDestroyImage(img);
      }
    }
  }
  XCloseDisplay(dpy);
  return rc;
}
