// The audio tool's main window found through the X window tree, for programs that drive it as a
// person would (the tests, the demo): where START, STOP, the codec choice and the sliders are.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <optional>
#include <vector>

// A window's place on the screen, in root coordinates.
struct Box {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    int midX() const { return x + width / 2; }
    int midY() const { return y + height / 2; }
};

// The viewable children of a window, with their places on the screen.
inline std::vector<Box> viewableChildren(Display* display, Window w) {
    std::vector<Box> found;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, w, &root, &parent, &kids, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        Window child = 0;
        Box b{kids[i], 0, 0, 0, 0};
        if (XGetWindowAttributes(display, kids[i], &a) && a.map_state == IsViewable &&
            XTranslateCoordinates(display, kids[i], root, 0, 0, &b.x, &b.y, &child)) {
            b.width = a.width;
            b.height = a.height;
            found.push_back(b);
        }
    }
    if (kids) XFree(kids);
    return found;
}

// The tool's main window with its controls located through the window tree: the shell holds the
// main window, which holds the menu bar and the paned window; the panes are the button row (two
// buttons), the option menu (its buttons draw inside it) and the two scales (each with its
// trough), top to bottom.
struct ToolWindow {
    Window shell = 0;
    Box start, stop, option, volume, mic;
};

inline std::optional<ToolWindow> locateToolWindow(Display* display, Window shell) {
    auto main = viewableChildren(display, shell);
    if (main.size() != 1) return std::nullopt;
    auto parts = viewableChildren(display, main[0].id);
    if (parts.size() != 2) return std::nullopt;
    const Box& paned = std::max_element(parts.begin(), parts.end(),
                                        [](auto& a, auto& b) { return a.height < b.height; })[0];
    std::vector<Box> holders;
    std::optional<Box> option;
    for (const Box& pane : viewableChildren(display, paned.id)) {
        if (!viewableChildren(display, pane.id).empty())
            holders.push_back(pane);
        else if (pane.height > 20)  // not a sash
            option = pane;
    }
    if (holders.size() != 3 || !option) return std::nullopt;
    std::sort(holders.begin(), holders.end(), [](auto& a, auto& b) { return a.y < b.y; });
    auto buttons = viewableChildren(display, holders[0].id);
    auto volume = viewableChildren(display, holders[1].id);
    auto mic = viewableChildren(display, holders[2].id);
    if (buttons.size() != 2 || volume.size() != 1 || mic.size() != 1) return std::nullopt;
    std::sort(buttons.begin(), buttons.end(), [](auto& a, auto& b) { return a.x < b.x; });
    return ToolWindow{shell, buttons[0], buttons[1], *option, volume[0], mic[0]};
}
