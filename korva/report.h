// What korva says: news on standard output, trouble on standard error, members by name, and
// reports that a flood of peers must not turn into a flood of lines.
#pragma once

#include <chrono>
#include <string>

namespace korva {

// "korva: <text>" on standard output, at once.
void say(const std::string& text);
// "korva: <text>" on standard error.
void complain(const std::string& text);

// A member as korva names it: its number from 1, and its handle (the number less one), which the
// audio tool's statistics window, its speaker files and recordings use.
std::string memberName(int slot);

// A report complained at most once a second: the first at once; those that come within the
// second are held back, and the last of them is said when the second is over, with the count
// since the last report.
class ThrottledReport {
  public:
    void say(const std::string& text);
    // Says what is held back once the second is over.
    void flush();

  private:
    long count_ = 0;
    std::string last_;
    std::chrono::steady_clock::time_point said_{};
};

}  // namespace korva
