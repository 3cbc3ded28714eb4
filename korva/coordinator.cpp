// The host that opens the session and coordinates it.
#include "korva/coordinator.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "korva/address.h"
#include "korva/lines.h"
#include "korva/options.h"
#include "lib/host.h"

namespace korva {

namespace {

// Connections that have not said hello yet. The listening socket is always served; beyond this
// many, the one waiting longest is turned away, so that a stranger holding idle connections
// cannot keep a host's join waiting in the backlog.
constexpr std::size_t kMaxPending = 32;
// Connections taken from the backlog in one pass.
constexpr int kAcceptsPerPass = 64;

}  // namespace

Coordinator::Coordinator(std::string dir, uint16_t port, std::string code, bool made)
    : Session(std::move(dir), port, std::move(code)), madeCode_(made) {}

std::string Coordinator::stoppedBeforeStart() const {
    return "stopped before the session was opened";
}

bool Coordinator::start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 64) != 0) {
        fail("cannot listen on port " + std::to_string(port_) + ": " + std::strerror(errno));
        return false;
    }
    table_ = Table::opened(ownHostAddress());
    if (sealed()) {
        salt_ = seal::makeSalt();
        if (!keepKey(salt_)) return false;
    }
    if (!startEngine()) return false;
    const std::string port =
        port_ != kDefaultPort ? " --port " + std::to_string(port_) : std::string();
    if (!sealed()) {
        say("session opened by " + dotted(table_->self()) +
            " (member 1, handle 0); hosts join with: korva --open --join " +
            dotted(table_->self()) + port);
        return true;
    }
    say("session opened by " + dotted(table_->self()) +
        " (member 1, handle 0), sealed; hosts join with: korva --join " + dotted(table_->self()) +
        port + " and the join code");
    say(madeCode_ ? "join code: " + seal::readableCode(code_)
                  : std::string("join code: the one given"));
    return true;
}

void Coordinator::watch(std::vector<Watch>& watches) {
    watches.push_back({listener_, POLLIN, [this](short) { acceptHosts(); }});
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        watches.push_back(
            {hosts_[i].fd, hosts_[i].events(), [this, i](short r) { serveHost(i, r); }});
    // Admitting a host appends to hosts_, so waiting connections are served last.
    for (std::size_t i = 0; i < pending_.size(); ++i)
        watches.push_back({pending_[i].link.fd, pending_[i].link.events(),
                           [this, i](short) { pending_[i].settled = greet(pending_[i]); }});
}

void Coordinator::afterPass() {
    std::erase_if(pending_, [](const Pending& p) { return p.settled; });
    expirePending();
    limitPending();
    for (ThrottledReport* r :
         {&crowdReport_, &failuresReport_, &notKorvaReport_, &noHelloReport_, &otherModeReport_})
        r->flush();
    for (Link& h : hosts_)
        if (stalled(h.out, Clock::now()))
            h.troubled("it did not read its connection for " +
                       std::to_string(kStallLimit / std::chrono::seconds(1)) + " s");
    dropTroubledHosts();
}

Clock::time_point Coordinator::nextDeadline() const {
    auto next = Session::nextDeadline();
    for (const Pending& p : pending_) next = std::min(next, p.join.deadline());
    for (const Link& h : hosts_)
        if (!h.out.empty()) next = std::min(next, stallDeadline(h.out));
    return next;
}

void Coordinator::serveHost(std::size_t i, short revents) {
    Link& h = hosts_[i];
    if ((revents & POLLOUT) && !h.ending && !writeOutbox(h.fd, h.out, Clock::now()))
        h.troubled("its connection failed");
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        bool open = readAppend(h.fd, h.input);
        readHostLines(h);
        if (!open) h.left();
    }
}

void Coordinator::acceptHosts() {
    for (int k = 0; k < kAcceptsPerPass; ++k) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Both addresses as the joiner reached this host, and this host's challenge, for the
        // proofs.
        seal::Binding binding;
        sockaddr_in local{};
        len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        binding.coordinatorAddress = local.sin_addr.s_addr;
        binding.joinerAddress = peer.sin_addr.s_addr;
        if (sealed()) binding.coordinator = seal::makeChallenge();
        Pending p{Link{}, CoordinatorJoin(code_, salt_, binding, Clock::now())};
        p.link.fd = fd;
        p.link.address = peer.sin_addr.s_addr;
        // A korva says hello as soon as it has connected: most hellos are there already.
        pollfd ready{p.link.fd, POLLIN, 0};
        if (poll(&ready, 1, 0) == 1 && greet(p)) continue;
        pending_.push_back(std::move(p));
    }
}

// Reads from a waiting connection; true when it is settled (admitted or turned away).
bool Coordinator::greet(Pending& p) {
    if (!p.link.out.empty() && !writeOutbox(p.link.fd, p.link.out, Clock::now())) {
        p.link.close();
        return true;
    }
    bool open = readAppend(p.link.fd, p.link.input);
    for (;;) {
        std::optional<std::string> line = takeLine(p.link.input);
        if (!line && open && !overlong(p.link.input)) return false;
        CoordinatorJoin::Step step = line ? p.join.line(*line, Clock::now(), attempts_)
                                          : p.join.ended(open || !p.link.input.empty());
        if (settle(p, std::move(step))) return true;
    }
}

// Carries out a step of a waiting connection's join; true when it is settled.
bool Coordinator::settle(Pending& p, CoordinatorJoin::Step step) {
    for (const std::string& l : step.send) p.link.send(l);
    report(p.link.address, step);
    switch (step.verdict) {
        case CoordinatorJoin::Verdict::Wait:
            if (!p.link.ending) return false;
            break;
        case CoordinatorJoin::Verdict::Admit:
            p.link.channel = std::move(step.channel);
            admit(std::move(p.link));
            return true;
        case CoordinatorJoin::Verdict::TurnAway:
            break;
    }
    p.link.close();
    return true;
}

void Coordinator::report(uint32_t address, const CoordinatorJoin::Step& step) {
    using Report = CoordinatorJoin::Report;
    const std::string who = dotted(address);
    switch (step.report) {
        case Report::None:
            break;
        case Report::NotKorva:
            notKorvaReport_.say("turned away " + who + ": not a korva");
            break;
        case Report::NoHello:
            noHelloReport_.say("turned away " + who + ": no hello");
            break;
        case Report::OtherMode:
            otherModeReport_.say("refused " + who + ": " + step.reason);
            break;
        case Report::TooManyFailures:
            failuresReport_.say("refused " + who + ": too many failed joins");
            break;
        case Report::FailedJoin:
            attempts_.failed(address, Clock::now());
            complain("refused " + who + ": " + step.reason);
            break;
    }
}

// While more than kMaxPending connections wait for their hello or proof, turns away the longest
// waiting one of the address that has the most waiting: a stranger's flood of connections pushes
// out its own, and a crowd from many addresses its oldest, not a host that has just said hello.
void Coordinator::limitPending() {
    while (pending_.size() > kMaxPending) {
        std::vector<Waiting> waiting;
        for (const Pending& p : pending_) waiting.push_back({p.link.address, p.join.deadline()});
        auto victim = pending_.begin() + long(crowdVictim(waiting));
        crowdReport_.say("turned away " + dotted(victim->link.address) +
                         ": too many connections waiting for their hello");
        victim->link.close();
        pending_.erase(victim);
    }
}

void Coordinator::expirePending() {
    auto now = Clock::now();
    std::erase_if(pending_, [&](Pending& p) {
        CoordinatorJoin::Step step = p.join.expired(now);
        if (step.verdict == CoordinatorJoin::Verdict::Wait) return false;
        report(p.link.address, step);
        p.link.close();
        return true;
    });
}

void Coordinator::admit(Link link) {
    Change c = table_->add(link.address);
    if (!c) {
        std::string refusal(explain(c.refusal));
        link.send("REFUSED " + refusal);
        complain("refused " + dotted(link.address) + ": " + refusal);
        link.close();
        return;
    }
    announceJoin(link.address, c.slot);
    link.send("WELCOME " + std::to_string(c.slot) + " " + table_->describe());
    hosts_.push_back(std::move(link));
    // Lines that came with the hello.
    readHostLines(hosts_.back());
}

// A member host's korva says only BYE; anything else is let be. In a sealed session a line whose
// tag does not check drops the host: it or someone on the way misbehaves.
void Coordinator::readHostLines(Link& h) {
    while (auto l = takeLine(h.input)) {
        if (h.ending) continue;
        if (h.channel && !(l = h.channel->open(*l))) {
            h.troubled("a misbehaving peer: its messages do not check");
            continue;
        }
        if (*l == "BYE") h.left();
    }
    if (overlong(h.input))
        h.troubled("it sent a line longer than " + std::to_string(kMaxLine) + " bytes");
}

// Drops every host marked for it; each drop is a leave that every other host hears, which may
// mark more hosts.
void Coordinator::dropTroubledHosts() {
    for (;;) {
        auto it = std::find_if(hosts_.begin(), hosts_.end(),
                               [](const Link& h) { return h.ending.has_value(); });
        if (it == hosts_.end()) return;
        Link gone = std::move(*it);
        hosts_.erase(it);
        gone.close();
        if (gone.ending->kind == Ending::Trouble)
            complain("dropped " + dotted(gone.address) + ": " + gone.ending->trouble);
        Change c = table_->remove(gone.address);
        if (c) announceLeave(gone.address, c.slot);
    }
}

// A participant joins: every engine and every other host learns it in the same order.
void Coordinator::announceJoin(uint32_t address, int slot) {
    engine_.newPart(address);
    for (Link& h : hosts_) h.send("JOIN " + dotted(address));
    say(memberName(slot) + " joined from " + dotted(address));
}

void Coordinator::announceLeave(uint32_t address, int slot) {
    engine_.deletePart(address);
    for (Link& h : hosts_) h.send("LEAVE " + dotted(address));
    say(memberName(slot) + " at " + dotted(address) + " left");
}

void Coordinator::tableCommand(const Command& c, const std::string&) {
    if (c.kind == Command::Join) {
        Change done = table_->add(c.address);
        if (done)
            announceJoin(c.address, done.slot);
        else
            complain("cannot add " + dotted(c.address) + ": " + std::string(explain(done.refusal)));
    } else if (std::any_of(hosts_.begin(), hosts_.end(),
                           [&](const Link& h) { return h.address == c.address; })) {
        complain("cannot remove " + dotted(c.address) +
                 ": its korva is connected, and it leaves the session by quitting");
    } else {
        Change done = table_->remove(c.address);
        if (done)
            announceLeave(c.address, done.slot);
        else
            complain("cannot remove " + dotted(c.address) + ": " +
                     std::string(explain(done.refusal)));
    }
}

// Nothing here waits on a peer: the last lines go out as far as the peers take them at once,
// and the engine is given a bounded time to end.
void Coordinator::shutdown() {
    finishRecording();
    for (Pending& p : pending_) p.link.close();
    for (Link& h : hosts_) h.send("QUIT");
    engine_.quit();
    for (Link& h : hosts_) h.close();
    if (listener_ >= 0) ::close(listener_);
}

}  // namespace korva
