// A host that joins the session of another.
#include "korva/member.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/stop_signal.h"
#include "korva/address.h"
#include "korva/coordinator_lines.h"
#include "korva/lines.h"
#include "korva/text.h"

namespace korva {

Member::Member(std::string dir, uint16_t port, std::string coordinator, std::string code)
    : Session(std::move(dir), port, std::move(code)), coordinatorHost_(std::move(coordinator)) {}

std::string Member::stoppedBeforeStart() const {
    return "stopped before the session was joined";
}

// Connects to the coordinator within kConnectWait; a stop is no failure.
Result<void> Member::connectToCoordinator() {
    Result<int> fd = connectToHost(coordinatorHost_, port_);
    if (!fd) return failure(fd.reason());
    coordinator_.fd = *fd;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(coordinator_.fd, reinterpret_cast<sockaddr*>(&me), &len);
    self_ = me.sin_addr.s_addr;
    sockaddr_in peer{};
    len = sizeof peer;
    getpeername(coordinator_.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    coordinator_.address = peer.sin_addr.s_addr;
    return {};
}

std::optional<JoinerJoin::Step> Member::nextStep(JoinerJoin& join) {
    std::optional<std::string> line;
    while (!(line = takeLine(coordinator_.input)) && !overlong(coordinator_.input)) {
        int ready = waitFor(coordinator_.fd, POLLIN, join.deadline());
        if (ready < 0) return std::nullopt;
        if (ready == 0 || !readAppend(coordinator_.fd, coordinator_.input)) return join.ended();
    }
    if (!line) return join.overlong();
    return join.line(*line, Clock::now());
}

bool Member::start() {
    Result<void> connected = connectToCoordinator();
    if (!connected && !connected.reason().empty()) fail(connected.reason());
    if (!connected || stopRequested) return false;
    seal::Binding binding;
    if (sealed()) binding.joiner = seal::makeChallenge();
    binding.coordinatorAddress = coordinator_.address;
    binding.joinerAddress = self_;
    JoinerJoin join(code_, binding, coordinatorHost_, Clock::now());
    coordinator_.send(join.hello());
    for (bool joined = false; !joined;) {
        std::optional<JoinerJoin::Step> step = nextStep(join);
        if (!step) return false;
        for (const std::string& l : step->send) coordinator_.send(l);
        switch (step->verdict) {
            case JoinerJoin::Verdict::Wait:
                break;
            case JoinerJoin::Verdict::Key:
                if (!keepKey(*step->salt)) return false;
                break;
            case JoinerJoin::Verdict::Joined:
                table_ = *step->table;
                coordinator_.channel = join.takeChannel();
                joined = true;
                break;
            case JoinerJoin::Verdict::Failed:
                fail(step->reason);
                return false;
        }
    }
    if (!startEngine()) return false;
    say("joined the session of " + dotted(table_->at(0)) + " as " + memberName(table_->own()) +
        "; members: " + table_->describe());
    return true;
}

// Lines that came with the welcome are the first news from the session.
bool Member::begin() {
    return takeCoordinatorLines();
}

void Member::watch(std::vector<Watch>& watches) {
    // While the engine is busy, the coordinator's lines wait; what is queued for it still goes.
    if (!engine_.busy())
        watches.push_back(
            {coordinator_.fd, coordinator_.events(), [this](short r) { fromCoordinatorLink(r); }});
    else if (!coordinator_.out.empty())
        watches.push_back({coordinator_.fd, POLLOUT, [this](short r) { fromCoordinatorLink(r); }});
}

void Member::afterPass() {
    if (running() && stalled(coordinator_.out, Clock::now())) {
        fail("the session did not read this host's messages for " +
             std::to_string(kStallLimit / std::chrono::seconds(1)) + " s");
        end();
    }
}

Clock::time_point Member::nextDeadline() const {
    auto next = Session::nextDeadline();
    if (!coordinator_.out.empty()) next = std::min(next, stallDeadline(coordinator_.out));
    return next;
}

// The coordinator's connection after poll reported revents on it.
void Member::fromCoordinatorLink(short revents) {
    if ((revents & POLLOUT) && !writeOutbox(coordinator_.fd, coordinator_.out, Clock::now())) {
        fail("lost the connection to the session");
        return end();
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR)) || engine_.busy()) return;
    bool open = readAppend(coordinator_.fd, coordinator_.input);
    if (!takeCoordinatorLines()) return end();
    if (overlong(coordinator_.input)) {
        fail("malformed message from the session: a line longer than " + std::to_string(kMaxLine) +
             " bytes");
        return end();
    }
    if (!open) {
        fail("lost the connection to the session");
        end();
    }
}

bool Member::takeCoordinatorLines() {
    while (auto l = takeLine(coordinator_.input))
        if (!(l = opened(*l)) || !fromCoordinator(*l)) return false;
    return true;
}

// A line from the coordinator without its tag, once the proofs are through; none (failed) when
// the tag does not check: the line was altered, injected, replayed or dropped on the way.
std::optional<std::string> Member::opened(const std::string& line) {
    if (!coordinator_.channel) return line;
    std::optional<std::string> plain = coordinator_.channel->open(line);
    if (!plain) fail(uncheckedLine(line));
    return plain;
}

// A line from the coordinator. Anything that would make this host's table differ from the
// others' ends this host's part.
bool Member::fromCoordinator(const std::string& line) {
    Outcome o = applyCoordinatorLine(*table_, line);
    switch (o.kind) {
        case Outcome::Joined:
            engine_.newPart(o.address);
            say(memberName(o.slot) + " joined from " + dotted(o.address));
            return true;
        case Outcome::Left:
            engine_.deletePart(o.address);
            say(memberName(o.slot) + " at " + dotted(o.address) + " left");
            return true;
        case Outcome::Ignored:
            complain("ignored from the session: " + printable(line) + " (" + o.why + ")");
            return true;
        case Outcome::Ended:
            say("the session was ended by " + dotted(table_->at(0)));
            return false;
        case Outcome::Fatal:
            break;
    }
    fail("malformed message from the session: " + printable(line) + " (" + o.why + ")");
    return false;
}

// Only the coordinator changes the table.
void Member::tableCommand(const Command&, const std::string& line) {
    complain("not understood: " + printable(line));
}

// The engine ends first, so that this host's tools say goodbye to the other members before the
// session forgets this host.
void Member::shutdown() {
    finishRecording();
    engine_.quit();
    if (table_ && coordinator_.fd >= 0) coordinator_.send("BYE");
    coordinator_.close();
}

}  // namespace korva
