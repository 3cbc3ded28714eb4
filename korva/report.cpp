// What korva says.
#include "korva/report.h"

#include <cstdio>

namespace korva {

using namespace std::chrono_literals;

void say(const std::string& text) {
    std::printf("korva: %s\n", text.c_str());
    std::fflush(stdout);
}

void complain(const std::string& text) {
    std::fprintf(stderr, "korva: %s\n", text.c_str());
}

// Slot 0 gives "member 1 (handle 0)".
std::string memberName(int slot) {
    return "member " + std::to_string(slot + 1) + " (handle " + std::to_string(slot) + ")";
}

void ThrottledReport::say(const std::string& text) {
    ++count_;
    last_ = text;
    flush();
}

void ThrottledReport::flush() {
    const auto now = std::chrono::steady_clock::now();
    // said_ starts at the clock's epoch, so the first report goes at once; later ones within the
    // second only raise the count and replace the text, waiting for a later flush.
    if (count_ == 0 || now - said_ < 1s) return;
    complain(last_ + (count_ > 1 ? " (" + std::to_string(count_) + " since the last report)"
                                 : std::string()));
    count_ = 0;
    said_ = now;
}

}  // namespace korva
