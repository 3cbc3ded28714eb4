// The join, at both ends, as pure state machines.
#include "korva/join.h"

#include <utility>
#include <variant>

#include "korva/coordinator_lines.h"
#include "korva/lines.h"
#include "korva/text.h"

namespace korva {

namespace {

using Verdict = CoordinatorJoin::Verdict;
using Report = CoordinatorJoin::Report;

// Reason and send default to empty, so a plain turn-away such as Report::None sends nothing to the
// connection.
CoordinatorJoin::Step turnAway(Report report, std::string reason = {},
                               std::vector<std::string> send = {}) {
    CoordinatorJoin::Step s;
    s.verdict = Verdict::TurnAway;
    s.report = report;
    s.reason = std::move(reason);
    s.send = std::move(send);
    return s;
}

}  // namespace

std::string uncheckedLine(std::string_view line) {
    return "the session's messages do not check: " + printable(line) +
           " (altered on the way, or not from the coordinator whose proof was taken)";
}

// The first deadline is the accept plus kHelloWait; hello() moves it once more when it sends the
// coordinator's proof.
CoordinatorJoin::CoordinatorJoin(std::string code, const seal::Salt& salt,
                                 const seal::Binding& binding, Time now)
    : code_(std::move(code)), salt_(salt), binding_(binding), deadline_(now + kHelloWait) {}

CoordinatorJoin::Step CoordinatorJoin::line(std::string_view line, Time now,
                                            const JoinAttempts& attempts) {
    // Until the coordinator's proof has gone out, a line is read as a hello; after it, as the
    // joiner's proof.
    return proving_ ? proof(line) : hello(line, now, attempts);
}

CoordinatorJoin::Step CoordinatorJoin::hello(std::string_view line, Time now,
                                             const JoinAttempts& attempts) {
    Hello hello = parseHello(line);
    if (std::holds_alternative<NotAHello>(hello)) return turnAway(Report::NotKorva);
    // This is true exactly when the modes differ: in a sealed session (sealed() true), an open
    // hello makes both sides true; in an open one, a sealed hello makes both false.
    if (std::holds_alternative<OpenHello>(hello) == sealed()) {
        std::string why = sealed() ? "this session is sealed: join it with its join code"
                                   : "this session is open: join it with korva --open";
        // The same reason goes into the Step for the coordinator's report and, after "REFUSED ",
        // to the joiner.
        return turnAway(Report::OtherMode, why, {"REFUSED " + why});
    }
    Step s;
    if (!sealed()) {
        s.verdict = Verdict::Admit;
        return s;
    }
    // A sealed hello: this host proves the code first, over both challenges.
    if (!attempts.allowed(binding_.joinerAddress, now))
        return turnAway(Report::TooManyFailures, {},
                        {"REFUSED too many failed joins from this address: try again later"});
    // The joiner's challenge must be in the binding before proving, since the proof covers both
    // challenges.
    binding_.joiner = std::get<SealedHello>(hello).challenge;
    s.send.push_back(
        proveLine({binding_.coordinator, seal::prove(code_, seal::Role::Coordinator, binding_)}));
    // From here line() hands the next line to proof(), and the joiner gets a fresh kHelloWait for
    // it.
    proving_ = true;
    deadline_ = now + kHelloWait;
    return s;
}

// The joiner's proof: admitted with the session's salt when it holds, refused (and counted
// against its address) when not.
CoordinatorJoin::Step CoordinatorJoin::proof(std::string_view line) {
    std::optional<seal::Proof> proof = parseProof(line);
    // The expected proof uses the joiner's role over the same binding, so the coordinator's own
    // proof sent back does not match; whether the line parsed or not, the joiner is told only
    // "wrong join code".
    if (!proof || !seal::proofMatches(seal::prove(code_, seal::Role::Joiner, binding_), *proof))
        return turnAway(Report::FailedJoin,
                        proof ? "wrong join code" : "not a proof of the join code",
                        {"REFUSED wrong join code"});
    Step s;
    s.verdict = Verdict::Admit;
    // The SALT line is the first line this channel tags, so it goes out under the coordinator's
    // counter 0.
    s.channel.emplace(seal::channelKey(code_, binding_), seal::Role::Coordinator);
    s.send.push_back(s.channel->tag(saltLine(salt_)));
    return s;
}

CoordinatorJoin::Step CoordinatorJoin::ended(bool saidAnything) const {
    // Silence after the coordinator's proof counts as a failed join; before it, a connection that
    // sent bytes is NotKorva and one that sent none is let go without a report.
    if (proving_)
        return turnAway(Report::FailedJoin,
                        "no proof of the join code (a wrong code, or not a member)");
    return turnAway(saidAnything ? Report::NotKorva : Report::None);
}

CoordinatorJoin::Step CoordinatorJoin::expired(Time now) const {
    // Before the deadline the default Step is returned: Wait, with nothing to send.
    if (now < deadline_) return {};
    if (proving_) return turnAway(Report::FailedJoin, "no proof of the join code in time");
    return turnAway(Report::NoHello);
}

// A sealed join starts by expecting PROVE; an open one goes straight to WELCOME.
JoinerJoin::JoinerJoin(std::string code, const seal::Binding& binding, std::string host, Time now)
    : code_(std::move(code)),
      binding_(binding),
      host_(std::move(host)),
      deadline_(now + kWelcomeWait),
      stage_(sealed() ? Stage::Prove : Stage::Welcome) {}

std::string JoinerJoin::hello() const {
    return sealed() ? sealedHello(binding_.joiner) : std::string(kHello);
}

JoinerJoin::Step JoinerJoin::failed(std::string reason) {
    stage_ = Stage::Done;
    Step s;
    s.verdict = Verdict::Failed;
    s.reason = std::move(reason);
    return s;
}

std::optional<JoinerJoin::Step> JoinerJoin::refusal(std::string_view line) {
    // Only a REFUSED line yields a Step here; anything else returns none and is parsed by the
    // stage.
    Answer answer = parseAnswer(line, binding_.joinerAddress);
    if (auto* refused = std::get_if<Refused>(&answer))
        return failed("the session refused this host: " + refused->reason);
    return std::nullopt;
}

JoinerJoin::Step JoinerJoin::line(std::string_view line, Time now) {
    // Each line from the coordinator re-arms the deadline, so kWelcomeWait bounds each answer, not
    // the whole join.
    deadline_ = now + kWelcomeWait;
    std::optional<std::string> opened;
    // channel_ exists once the proofs are done, so the SALT line and every later one must open
    // under it.
    if (channel_) {
        // From the salt on, a line whose tag does not check was altered, injected, replayed or
        // dropped on the way.
        if (!(opened = channel_->open(line))) return failed(uncheckedLine(line));
        line = *opened;
    }
    switch (stage_) {
        case Stage::Prove: {
            if (auto r = refusal(line)) return *r;
            std::optional<Prove> prove = parseProve(line);
            if (!prove)
                return failed("the session at " + host_ +
                              " did not prove that it knows the join code (it answered: " +
                              printable(line) + ")");
            // The coordinator's challenge enters the binding before its proof is checked, since
            // the expected proof covers both challenges.
            binding_.coordinator = prove->challenge;
            if (!seal::proofMatches(seal::prove(code_, seal::Role::Coordinator, binding_),
                                    prove->proof))
                return failed("the session at " + host_ +
                              " could not prove that it knows this join code: the code is wrong, "
                              "or " +
                              host_ + " is not the session's coordinator; not joined");
            Step s;
            // The proof line is built before the channel exists, so it goes out untagged; the
            // channel set up here checks the SALT line that follows.
            s.send.push_back(proofLine(seal::prove(code_, seal::Role::Joiner, binding_)));
            channel_.emplace(seal::channelKey(code_, binding_), seal::Role::Joiner);
            stage_ = Stage::Salt;
            return s;
        }
        case Stage::Salt: {
            if (auto r = refusal(line)) return *r;
            std::optional<seal::Salt> salt = parseSalt(line);
            if (!salt)
                return failed("the session sent a malformed answer to the proof: " +
                              printable(line));
            Step s;
            // Key hands the salt to the caller; the stage moves on to the welcome, which is still
            // read through the channel.
            s.verdict = Verdict::Key;
            s.salt = salt;
            stage_ = Stage::Welcome;
            return s;
        }
        case Stage::Welcome: {
            // The welcome names this host's slot and the whole table.
            Answer answer = parseAnswer(line, binding_.joinerAddress);
            // Refused and Malformed end the join; any other answer is taken as the Welcome.
            if (auto* refused = std::get_if<Refused>(&answer))
                return failed("the session refused this host: " + refused->reason);
            if (auto* bad = std::get_if<Malformed>(&answer))
                return failed("the session sent a malformed welcome: " + bad->reason);
            stage_ = Stage::Done;
            Step s;
            s.verdict = Verdict::Joined;
            s.table = std::get<Welcome>(answer).table;
            return s;
        }
        // A line in Done falls out of the switch to the failure below.
        case Stage::Done:
            break;
    }
    return failed("the session sent a line after the join was over: " + printable(line));
}

JoinerJoin::Step JoinerJoin::ended() const {
    Step s;
    s.verdict = Verdict::Failed;
    s.reason = "the session at " + host_ + " did not answer";
    return s;
}

JoinerJoin::Step JoinerJoin::overlong() const {
    // The message names the line expected at the current stage; Welcome and Done both give "a
    // malformed welcome".
    const char* what = stage_ == Stage::Prove  ? "a malformed proof"
                       : stage_ == Stage::Salt ? "a malformed answer to the proof"
                                               : "a malformed welcome";
    Step s;
    s.verdict = Verdict::Failed;
    s.reason = std::string("the session sent ") + what + ": a line longer than " +
               std::to_string(kMaxLine) + " bytes";
    return s;
}

}  // namespace korva
