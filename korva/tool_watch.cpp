// The audio tool, watched from outside.
#include "korva/tool_watch.h"

#include "korva/text.h"

namespace korva {

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
    const std::size_t open = text.find(" ("), close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    std::optional<unsigned> pid = number(text.substr(0, open), 10);
    if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return std::nullopt;
    ProcessStat s;
    s.pid = int(*pid);
    s.name = text.substr(open + 2, close - open - 2);
    // After the name: state, parent, and so on; the start time is the 20th field after it.
    std::vector<std::string_view> rest = words(text.substr(close + 1));
    if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    s.state = rest[0][0];
    std::optional<unsigned> parent = number(rest[1], 10);
    if (!parent || *parent > 0x7FFFFFFF) return std::nullopt;
    s.parent = int(*parent);
    std::string_view started = rest[19];
    if (started.empty() || started.size() > 19) return std::nullopt;
    for (char c : started) {
        if (c < '0' || c > '9') return std::nullopt;
        s.started = s.started * 10 + unsigned(c - '0');
    }
    return s;
}

std::vector<int> parseChildren(std::string_view text) {
    std::vector<int> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string_view::npos) end = text.size();
        std::optional<unsigned> pid = number(text.substr(at, end - at), 10);
        if (pid && *pid > 0 && *pid <= 0x7FFFFFFF) found.push_back(int(*pid));
        at = end + 1;
    }
    return found;
}

ToolWatch::News ToolWatch::looked(Time now, std::optional<Seen> tool) {
    if (done_) return News::None;
    next_ = now + kToolLookInterval;
    if (tool && (!seen_ || *seen_ == *tool)) {
        seen_ = tool;
        return News::None;
    }
    // Gone (or another process under its number): by the time it lived at most, it failed to
    // start or it has ended.
    if (seen_) {
        done_ = true;
        return now - seen_->at < kToolStartedAge ? News::DidNotStart : News::Ended;
    }
    if (now - registered_ < kToolStartWait) return News::None;
    done_ = true;
    return News::DidNotStart;
}

}  // namespace korva
