// The X side of the tests: a virtual X server of the test's own, short X clients (xdotool,
// import) and the audio tool's main window located through the window tree.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

// Xlib last: its macros (None, Bool, Status, True, False) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "devtools/tool_window.h"

namespace harness {

// Runs a short X client (xdotool, import) on a display to its end and returns its standard
// output.
inline std::string runClient(const std::string& display, const std::string& program,
                             const std::vector<std::string>& args) {
    auto p = launch(program, args, {{"DISPLAY", display}});
    if (!p->wait(30s)) throw std::runtime_error(program + " did not finish");
    return p->out();
}

// A virtual X server of the test's own on a free display number, and a connection to it for
// looking at windows. Input goes through xdotool.
//
// The server picks the number itself (-displayfd) and reports it once it accepts clients; a
// number taken by a server that crashed, its socket or lock file left behind, is the server's to
// reuse. It checks a number by its abstract socket, which belongs to a network namespace, while
// clients in the hosts' namespaces reach it through the socket file, which every namespace sees:
// two servers started from two tests' private namespaces would both take the lowest number, and
// the second would take over the first's socket file. Every server is therefore started in the
// namespace the test program started in, where they all see each other (and those of the other
// test programs run beside it).
inline const int startNamespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

class VirtualScreen {
  public:
    VirtualScreen() {
        {
            InNamespace shared(startNamespace);
            // On TERM the server removes its socket.
            server_ = launch("/usr/bin/Xvfb",
                             {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                             {}, "TERM");
        }
        // The number comes as a line on standard output.
        eventually(
            [&] { return server_->out().find('\n') != std::string::npos || server_->wait(0ms); },
            30s);
        std::string number = server_->out();
        if (server_->running() && !number.empty() && number.back() == '\n' &&
            number.find_first_not_of("0123456789\n") == std::string::npos)
            name_ = ":" + number.substr(0, number.size() - 1);
        if (name_.empty())
            throw std::runtime_error("no virtual X server could be started: " + server_->err());
        XSetErrorHandler(ignoreErrors);
        eventually([&] { return (display_ = XOpenDisplay(name_.c_str())) != nullptr; });
        if (!display_) throw std::runtime_error("cannot connect to " + name_);
    }
    ~VirtualScreen() {
        if (display_) XCloseDisplay(display_);
        server_->signal(SIGTERM);
        server_->wait(5s);  // the destructor kills a server that did not end
    }
    VirtualScreen(const VirtualScreen&) = delete;

    const std::string& name() const { return name_; }
    Display* display() const { return display_; }

    // The viewable children of a window.
    std::vector<Box> children(Window w) const { return viewableChildren(display_, w); }

    // True while a menu is posted: menus are the only override-redirect windows on the screen
    // that are larger than a few pixels.
    bool menuPosted() const {
        Window root = DefaultRootWindow(display_);
        for (const Box& b : children(root)) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(display_, b.id, &a) && a.override_redirect && b.x >= 0 &&
                b.y >= 0 && b.width > 20 && b.height > 20)
                return true;
        }
        return false;
    }

    // Pixels in the foreground colour (black) inside a window, a border of inset pixels left
    // out; -1 when the window cannot be read. A sensitive button's label is drawn in it, an
    // insensitive one's is etched in shadow colours.
    int blackPixels(const Box& b, int inset = 4) const {
        XImage* image = XGetImage(display_, b.id, inset, inset, unsigned(b.width - 2 * inset),
                                  unsigned(b.height - 2 * inset), AllPlanes, ZPixmap);
        if (!image) return -1;
        int count = 0;
        unsigned long black = BlackPixel(display_, DefaultScreen(display_));
        for (int y = 0; y < b.height - 2 * inset; ++y)
            for (int x = 0; x < b.width - 2 * inset; ++x)
                if (XGetPixel(image, x, y) == black) ++count;
        XDestroyImage(image);
        return count;
    }

    // What a window manager sends when the user closes a window.
    void requestClose(Window w) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &e);
        XFlush(display_);
    }

    // Visible top-level windows with exactly this title.
    std::vector<Window> windowsNamed(const std::string& title) const {
        std::istringstream ids(
            xdotool(name_, {"search", "--onlyvisible", "--name", "^" + title + "$"}));
        std::vector<Window> found;
        for (unsigned long id = 0; ids >> id;) found.push_back(Window(id));
        return found;
    }

    // Visible top-level windows with this title, bottom to top: windows that overlap are
    // clicked on the last one.
    std::vector<Window> stacked(const std::string& title) const {
        auto named = windowsNamed(title);
        std::vector<Window> found;
        for (const Box& b : children(DefaultRootWindow(display_)))
            if (std::count(named.begin(), named.end(), b.id)) found.push_back(b.id);
        return found;
    }

    void click(int x, int y) const {
        // Without --sync: xdotool would wait for a motion that never comes when the pointer is
        // already there. The server handles the move before the click all the same.
        xdotool(name_, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }
    void click(const Box& b) const { click(b.midX(), b.midY()); }
    void focus(Window w) const { xdotool(name_, {"windowfocus", "--sync", std::to_string(w)}); }
    void key(const std::string& keys) const { xdotool(name_, {"key", keys}); }
    // A key with Alt held, as a mnemonic of the menu bar is typed. The menu bar does not react
    // to xdotool's "key alt+f" under Xvfb; Alt pressed as a key of its own works.
    void altKey(const std::string& key) const {
        xdotool(name_, {"keydown", "Alt_L", "key", key, "keyup", "Alt_L"});
    }
    void screenshot(Window w, const fs::path& to) const {
        runClient(name_, "/usr/bin/import", {"-window", std::to_string(w), to.string()});
    }

  private:
    static std::string xdotool(const std::string& display, const std::vector<std::string>& args) {
        return runClient(display, "/usr/bin/xdotool", args);
    }
    static int ignoreErrors(Display*, XErrorEvent*) { return 0; }  // windows come and go
    std::unique_ptr<Process> server_;
    std::string name_;
    Display* display_ = nullptr;
};

inline std::optional<ToolWindow> locateToolWindow(const VirtualScreen& screen, Window shell) {
    return locateToolWindow(screen.display(), shell);
}

// The tool's window on the screen once it is shown with all its controls drawn; throws when it
// does not appear.
inline ToolWindow waitForToolWindow(const VirtualScreen& screen) {
    std::optional<ToolWindow> found;
    bool shown = eventually([&] {
        auto shells = screen.windowsNamed("RQaudio");
        if (shells.size() == 1) found = locateToolWindow(screen, shells[0]);
        return found && screen.blackPixels(found->start) > 0;  // drawn
    });
    if (!shown) throw std::runtime_error("the tool's window did not appear");
    return *found;
}

// Opens the codec choice with a click and picks an entry by its mnemonic ("g", "a" or "p");
// false when the menu did not come or go.
inline bool chooseCodec(const VirtualScreen& screen, const ToolWindow& w,
                        const std::string& mnemonic) {
    screen.click(w.option.x + w.option.width * 3 / 4, w.option.midY());
    if (!eventually([&] { return screen.menuPosted(); })) return false;
    screen.key(mnemonic);
    return eventually([&] { return !screen.menuPosted(); });
}

}  // namespace harness
