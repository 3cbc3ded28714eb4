// rqwindow: where the controls of an audio tool's window are on its screen ($DISPLAY), so that a
// script can click them with xdotool. Prints one line per control, "NAME X Y" with the root
// coordinates of its centre: start, stop, codec (the spot that opens the codec choice), volume,
// microphone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devtools/tool_window.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fputs("usage: rqwindow WINDOW-ID\n", argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("rqwindow: cannot open the display\n", stderr);
        return 1;
    }
    auto w = locateToolWindow(display, Window(std::strtoul(argv[1], nullptr, 0)));
    if (!w) {
        std::fprintf(stderr, "rqwindow: %s is not a whole RQaudio window\n", argv[1]);
        return 1;
    }
    std::printf("start %d %d\n", w->start.midX(), w->start.midY());
    std::printf("stop %d %d\n", w->stop.midX(), w->stop.midY());
    std::printf("codec %d %d\n", w->option.x + w->option.width * 3 / 4, w->option.midY());
    std::printf("volume %d %d\n", w->volume.midX(), w->volume.midY());
    std::printf("microphone %d %d\n", w->mic.midX(), w->mic.midY());
    XCloseDisplay(display);
    return 0;
}
