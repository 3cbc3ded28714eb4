// The join at both ends, driven line by line without a socket or a clock: what the coordinator
// answers each kind of connection (right code, wrong code, malformed, out of order, replayed or
// reflected lines, late), and what ends a joiner's join or takes it through.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korva/address.h"
#include "korva/join.h"
#include "korva/join_lines.h"
#include "korva/join_policy.h"

using namespace korva;
using namespace std::chrono_literals;

namespace {

using Time = std::chrono::steady_clock::time_point;
// Every time in the cases is an offset from this fixed point, so no case depends on the real
// clock; earlier failed joins are recorded at t0 - 10s, inside the last minute.
const Time t0{std::chrono::hours(1000)};

// The session's join code; kOtherCode is a different code, held by a joiner or a coordinator that
// should fail.
const std::string kCode = "7K2QM9PAX4ZT0B1CHJKN";
const std::string kOtherCode = "8L3RN0QBY5A21C2DJKMP";

// A challenge with every byte set to b, so the two sides' challenges are fixed and differ from
// each other (0xC0 for the coordinator, 0x70 for the joiner).
seal::Challenge filled(uint8_t b) {
    seal::Challenge c;
    c.fill(b);
    return c;
}

// The connection every case is on: the coordinator 10.30.0.1, the joiner 10.30.0.2, with both
// challenges fixed.
seal::Binding binding() {
    seal::Binding b;
    b.coordinator = filled(0xC0);
    b.joiner = filled(0x70);
    b.coordinatorAddress = *parseAddress("10.30.0.1");
    b.joinerAddress = *parseAddress("10.30.0.2");
    return b;
}

// The coordinator sends this salt in its SALT line, and the joiner must hand the same value back
// once the line checks.
seal::Salt salt() {
    seal::Salt s;
    s.fill(0x5A);
    return s;
}

// The joiner's lines as a joiner with code would send them on this connection.
std::string sealedHelloLine() {
    // The sealed hello carries the joiner's challenge from the fixed binding.
    return sealedHello(binding().joiner);
}
std::string proofWith(const std::string& code) {
    // The proof is made in the joiner's role; given kOtherCode, it makes the WrongCode case.
    return proofLine(seal::prove(code, seal::Role::Joiner, binding()));
}
// The role can be changed so that a PROVE line carries a joiner's proof beside the coordinator's
// challenge, as in JoinerProofReflected.
std::string coordinatorProve(const std::string& code, seal::Role role = seal::Role::Coordinator) {
    return proveLine({binding().coordinator, seal::prove(code, role, binding())});
}

// --- The coordinator's side -------------------------------------------------------------------

// One step of a connection's life on the coordinator: a line at a time after the accept, its end
// (with or without a byte said), or a look at its deadline.
struct Input {
    // Kind picks which of join.line, join.ended or join.expired the test calls for this step.
    enum Kind { Line, Ended, Expire } kind;
    std::string line;
    // This is an offset from t0, the accept. Ended steps do not use it.
    std::chrono::milliseconds at{0};  // after the accept
    // Only Ended steps read this. A close with nothing said gets no report, while a close after
    // some bytes is reported as NotKorva.
    bool saidAnything = true;         // of Ended
};
// A line arriving at an offset from the accept; most cases use 0ms.
Input line(std::string l, std::chrono::milliseconds at = 0ms) {
    return {Input::Line, std::move(l), at};
}
Input ended(bool saidAnything) {
    return {Input::Ended, "", 0ms, saidAnything};
}
// A deadline check at an offset from t0. The cases show the limits: 2999ms still waits for the
// hello, 3000ms turns the connection away. A hello at 2s starts a fresh wait, so 4999ms still
// waits for the proof and 5s turns away.
Input expire(std::chrono::milliseconds at) {
    return {Input::Expire, "", at};
}

// One coordinator case: the inputs in order, and what the last step must show.
struct CoordinatorCase {
    const char* name;
    bool sealed;
    std::vector<Input> inputs;
    CoordinatorJoin::Verdict verdict;
    // The report is None when the step has nothing to report, as on admission, on a silent close
    // or while waiting.
    CoordinatorJoin::Report report;
    // The reason is compared whole; it is empty where the step gives none.
    std::string reason;
    // The first word of every line sent, in order.
    std::vector<std::string> sent;
    // Each of these failures is recorded at t0 - 10s before the join starts.
    int failedBefore = 0;  // failed joins from the joiner's address in the last minute
};
// Lets gtest print a case by its name.
void PrintTo(const CoordinatorCase& c, std::ostream* os) {
    *os << c.name;
}

using V = CoordinatorJoin::Verdict;
using R = CoordinatorJoin::Report;

// Only the last step's verdict, report and reason are checked, but the lines of every step are
// collected. With failedBefore at kMaxFailedJoins the hello alone is refused; with one fewer the
// right code is still admitted.
const CoordinatorCase kCoordinatorCases[] = {
    {"RightCode",
     true,
     {line(sealedHelloLine()), line(proofWith(kCode))},
     V::Admit,
     R::None,
     "",
     {"PROVE", "SALT"}},
    {"WrongCode",
     true,
     {line(sealedHelloLine()), line(proofWith(kOtherCode))},
     V::TurnAway,
     R::FailedJoin,
     "wrong join code",
     {"PROVE", "REFUSED"}},
    {"ProofMalformed",
     true,
     {line(sealedHelloLine()), line("PROOF 00ff")},
     V::TurnAway,
     R::FailedJoin,
     "not a proof of the join code",
     {"PROVE", "REFUSED"}},
    {"ProofInCapitals",
     true,
     {line(sealedHelloLine()), line("proof " + proofWith(kCode).substr(6))},
     V::TurnAway,
     R::FailedJoin,
     "not a proof of the join code",
     {"PROVE", "REFUSED"}},
    {"NotAHello", true, {line("GET / HTTP/1.0")}, V::TurnAway, R::NotKorva, "", {}},
    {"EmptyLine", true, {line("")}, V::TurnAway, R::NotKorva, "", {}},
    {"ProofBeforeHello", true, {line(proofWith(kCode))}, V::TurnAway, R::NotKorva, "", {}},
    {"OpenHelloToSealed",
     true,
     {line(std::string(kHello))},
     V::TurnAway,
     R::OtherMode,
     "this session is sealed: join it with its join code",
     {"REFUSED"}},
    {"SealedHelloToOpen",
     false,
     {line(sealedHelloLine())},
     V::TurnAway,
     R::OtherMode,
     "this session is open: join it with korva --open",
     {"REFUSED"}},
    {"OpenHelloToOpen", false, {line(std::string(kHello))}, V::Admit, R::None, "", {}},
    {"HelloReplayedForProof",
     true,
     {line(sealedHelloLine()), line(sealedHelloLine())},
     V::TurnAway,
     R::FailedJoin,
     "not a proof of the join code",
     {"PROVE", "REFUSED"}},
    // The coordinator's own proof sent back: as a PROVE line, or its proof as the joiner's.
    {"ProveReflected",
     true,
     {line(sealedHelloLine()), line(coordinatorProve(kCode))},
     V::TurnAway,
     R::FailedJoin,
     "not a proof of the join code",
     {"PROVE", "REFUSED"}},
    {"CoordinatorProofReflected",
     true,
     {line(sealedHelloLine()),
      line(proofLine(seal::prove(kCode, seal::Role::Coordinator, binding())))},
     V::TurnAway,
     R::FailedJoin,
     "wrong join code",
     {"PROVE", "REFUSED"}},
    {"TooManyFailedJoins",
     true,
     {line(sealedHelloLine())},
     V::TurnAway,
     R::TooManyFailures,
     "",
     {"REFUSED"},
     kMaxFailedJoins},
    {"FailuresBelowTheLimit",
     true,
     {line(sealedHelloLine()), line(proofWith(kCode))},
     V::Admit,
     R::None,
     "",
     {"PROVE", "SALT"},
     kMaxFailedJoins - 1},
    {"ClosedWithoutAByte", true, {ended(false)}, V::TurnAway, R::None, "", {}},
    {"ClosedAfterBytes", true, {ended(true)}, V::TurnAway, R::NotKorva, "", {}},
    {"ClosedWhileOwingItsProof",
     true,
     {line(sealedHelloLine()), ended(true)},
     V::TurnAway,
     R::FailedJoin,
     "no proof of the join code (a wrong code, or not a member)",
     {"PROVE"}},
    {"HelloNotYetLate", true, {expire(2999ms)}, V::Wait, R::None, "", {}},
    {"NoHelloInTime", true, {expire(3000ms)}, V::TurnAway, R::NoHello, "", {}},
    // The hello gives a fresh wait for the proof.
    {"ProofNotYetLate",
     true,
     {line(sealedHelloLine(), 2s), expire(4999ms)},
     V::Wait,
     R::None,
     "",
     {"PROVE"}},
    {"NoProofInTime",
     true,
     {line(sealedHelloLine(), 2s), expire(5s)},
     V::TurnAway,
     R::FailedJoin,
     "no proof of the join code in time",
     {"PROVE"}},
};

// Runs AnswersEachConnectionAsItDeserves once for each entry of kCoordinatorCases.
class CoordinatorSide : public ::testing::TestWithParam<CoordinatorCase> {};

TEST_P(CoordinatorSide, AnswersEachConnectionAsItDeserves) {
    const CoordinatorCase& c = GetParam();
    // Failed joins are counted here, outside the join; each case starts with a fresh count.
    JoinAttempts attempts;
    for (int i = 0; i < c.failedBefore; ++i) attempts.failed(binding().joinerAddress, t0 - 10s);
    // An empty code makes an open session and a non-empty one makes a sealed session, so sealed
    // picks the mode.
    CoordinatorJoin join(c.sealed ? kCode : "", salt(), binding(), t0);
    CoordinatorJoin::Step step;
    std::vector<std::string> sent;
    // Inputs go in one at a time, and step keeps only the last result.
    for (const Input& in : c.inputs) {
        if (in.kind == Input::Line)
            step = join.line(in.line, t0 + in.at, attempts);
        else if (in.kind == Input::Ended)
            step = join.ended(in.saidAnything);
        else
            step = join.expired(t0 + in.at);
        // Only the first word of each sent line is kept, because proofs and salts vary in their
        // bytes. A line without a space is kept whole, since find returns npos.
        for (const std::string& l : step.send) sent.push_back(l.substr(0, l.find(' ')));
    }
    EXPECT_EQ(step.verdict, c.verdict);
    EXPECT_EQ(step.report, c.report);
    EXPECT_EQ(step.reason, c.reason);
    EXPECT_EQ(sent, c.sent);
    // Only a sealed admission sets up the channel for the lines after it.
    EXPECT_EQ(step.channel.has_value(), c.verdict == V::Admit && c.sealed);
}

// gtest uses the case name as the instance name, so each name must be letters and digits only.
std::string coordinatorCaseName(const ::testing::TestParamInfo<CoordinatorCase>& info) {
    return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Joins, CoordinatorSide, ::testing::ValuesIn(kCoordinatorCases),
                         coordinatorCaseName);

// The refusals say exactly what the coordinator has always sent.
TEST(CoordinatorSide, RefusesInTheWordsAJoinerShows) {
    // One attempts record is shared by every call of the lambda below, so the failures added
    // further down reach the last refusal.
    JoinAttempts attempts;
    auto refusal = [&](bool sealed, const std::vector<std::string>& lines) {
        CoordinatorJoin join(sealed ? kCode : "", salt(), binding(), t0);
        CoordinatorJoin::Step step;
        for (const std::string& l : lines) step = join.line(l, t0, attempts);
        // The refusal is the last line of the last step; the result is empty when that step sent
        // nothing.
        return step.send.empty() ? std::string() : step.send.back();
    };
    EXPECT_EQ(refusal(true, {sealedHelloLine(), proofWith(kOtherCode)}), "REFUSED wrong join code");
    EXPECT_EQ(refusal(true, {std::string(kHello)}),
              "REFUSED this session is sealed: join it with its join code");
    EXPECT_EQ(refusal(false, {sealedHelloLine()}),
              "REFUSED this session is open: join it with korva --open");
    // With kMaxFailedJoins failures at t0, the sealed hello alone draws the refusal.
    for (int i = 0; i < kMaxFailedJoins; ++i) attempts.failed(binding().joinerAddress, t0);
    EXPECT_EQ(refusal(true, {sealedHelloLine()}),
              "REFUSED too many failed joins from this address: try again later");
}

// --- The joiner's side ------------------------------------------------------------------------

// The coordinator's lines after the proofs, tagged as the coordinator of this connection tags
// them: from its first line on (SALT), or after skipping some.
std::vector<std::string> tagged(const std::vector<std::string>& lines, const std::string& code,
                                int skipped = 0) {
    // A channel keyed from the code and this binding, in the coordinator's role, tags lines just
    // as that coordinator would.
    Channel ch(seal::channelKey(code, binding()), seal::Role::Coordinator);
    // Each tag advances the channel, so every line skipped here shifts the tags of the lines after
    // it.
    for (int i = 0; i < skipped; ++i) ch.tag("skipped");
    std::vector<std::string> out;
    // Lines are tagged in order, so a line tagged twice at the same position does not check the
    // second time; SaltReplayedAsWelcome relies on this.
    for (const std::string& l : lines) out.push_back(ch.tag(l));
    return out;
}

// The SALT line for salt(), the first line the coordinator tags after the proofs.
const std::string kSaltLine = saltLine(salt());
// Slot 1 is the joiner's own slot, followed by the table's addresses in slot order.
const std::string kWelcome = "WELCOME 1 10.30.0.1 10.30.0.2";

// Joins two lists of lines, so a case can put the untagged PROVE line before tagged lines.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One joiner case: the coordinator's lines and the outcome after the last line that is fed.
struct JoinerCase {
    const char* name;
    bool sealed;
    std::vector<std::string> lines;  // from the coordinator, in order
    JoinerJoin::Verdict verdict;     // after the last line
    std::string reason;              // of a failure, whole
};
// Lets gtest print a case by its name.
void PrintTo(const JoinerCase& c, std::ostream* os) {
    *os << c.name;
}

using J = JoinerJoin::Verdict;

// A sealed join that succeeds takes an untagged PROVE line, then a tagged SALT, then a tagged
// WELCOME. Any line out of that order, untagged or tagged under another code fails. The reasons
// name the coordinator "h", the name given to JoinerJoin.
const JoinerCase kJoinerCases[] = {
    {"RightCode", true,
     std::vector<std::string>{coordinatorProve(kCode)} + tagged({kSaltLine, kWelcome}, kCode),
     J::Joined, ""},
    {"OpenSession", false, {kWelcome}, J::Joined, ""},
    {"RefusedAtTheHello",
     true,
     {"REFUSED this session is open: join it with korva --open"},
     J::Failed,
     "the session refused this host: this session is open: join it with korva --open"},
    {"CoordinatorWithAnotherCode",
     true,
     {coordinatorProve(kOtherCode)},
     J::Failed,
     "the session at h could not prove that it knows this join code: the code is wrong, or h is "
     "not the session's coordinator; not joined"},
    // A stranger that passes the joiner's own hello back, or a joiner's proof as its own.
    {"HelloReflected",
     true,
     {sealedHelloLine()},
     J::Failed,
     "the session at h did not prove that it knows the join code (it answered: " +
         sealedHelloLine() + ")"},
    {"JoinerProofReflected",
     true,
     {coordinatorProve(kCode, seal::Role::Joiner)},
     J::Failed,
     "the session at h could not prove that it knows this join code: the code is wrong, or h is "
     "not the session's coordinator; not joined"},
    {"WelcomeBeforeTheProofs",
     true,
     {kWelcome},
     J::Failed,
     "the session at h did not prove that it knows the join code (it answered: " + kWelcome + ")"},
    {"SaltUntagged",
     true,
     {coordinatorProve(kCode), kSaltLine},
     J::Failed,
     "the session's messages do not check: " + kSaltLine +
         " (altered on the way, or not from the coordinator whose proof was taken)"},
    {"SaltUnderAnotherCode", true,
     std::vector<std::string>{coordinatorProve(kCode)} + tagged({kSaltLine}, kOtherCode), J::Failed,
     "the session's messages do not check: " + tagged({kSaltLine}, kOtherCode)[0] +
         " (altered on the way, or not from the coordinator whose proof was taken)"},
    {"RefusedAfterTheProof", true,
     std::vector<std::string>{coordinatorProve(kCode)} + tagged({"REFUSED wrong join code"}, kCode),
     J::Failed, "the session refused this host: wrong join code"},
    {"SaltMalformed", true,
     std::vector<std::string>{coordinatorProve(kCode)} + tagged({"SALT 12"}, kCode), J::Failed,
     "the session sent a malformed answer to the proof: SALT 12"},
    {"WelcomeInsteadOfSalt", true,
     std::vector<std::string>{coordinatorProve(kCode)} + tagged({kWelcome}, kCode), J::Failed,
     "the session sent a malformed answer to the proof: " + kWelcome},
    {"SaltReplayedAsWelcome", true,
     std::vector<std::string>{coordinatorProve(kCode), tagged({kSaltLine}, kCode)[0],
                              tagged({kSaltLine}, kCode)[0]},
     J::Failed,
     "the session's messages do not check: " + tagged({kSaltLine}, kCode)[0] +
         " (altered on the way, or not from the coordinator whose proof was taken)"},
    {"WelcomeForAnotherHost", true,
     std::vector<std::string>{coordinatorProve(kCode)} +
         tagged({kSaltLine, "WELCOME 1 10.30.0.1 10.30.0.7"}, kCode),
     J::Failed,
     "the session sent a malformed welcome: slot 1 holds 10.30.0.7, not this host (10.30.0.2)"},
    {"RefusedAtTheWelcome", true,
     std::vector<std::string>{coordinatorProve(kCode)} +
         tagged({kSaltLine, "REFUSED the session is full"}, kCode),
     J::Failed, "the session refused this host: the session is full"},
    {"ProveInAnOpenSession",
     false,
     {coordinatorProve(kCode)},
     J::Failed,
     "the session sent a malformed welcome: neither WELCOME nor REFUSED"},
};

// Runs JoinsOnlyAfterEveryStepChecks once for each entry of kJoinerCases.
class JoinerSide : public ::testing::TestWithParam<JoinerCase> {};

TEST_P(JoinerSide, JoinsOnlyAfterEveryStepChecks) {
    const JoinerCase& c = GetParam();
    // "h" is the coordinator's name as it appears in the failure reasons.
    JoinerJoin join(c.sealed ? kCode : "", binding(), "h", t0);
    JoinerJoin::Step step;
    for (const std::string& l : c.lines) {
        step = join.line(l, t0);
        // Feeding stops at the first Failed or Joined verdict, so any lines after it are never
        // seen.
        if (step.verdict == J::Failed || step.verdict == J::Joined) break;
    }
    EXPECT_EQ(step.verdict, c.verdict);
    EXPECT_EQ(step.reason, c.reason);
    if (c.verdict == J::Joined) {
        // A table exists only on Joined; the checks below assume it.
        ASSERT_TRUE(step.table);
        EXPECT_EQ(step.table->describe(), "10.30.0.1 10.30.0.2");
        EXPECT_EQ(step.table->own(), 1);
        // Only a sealed join leaves a channel for the lines that follow.
        EXPECT_EQ(join.takeChannel().has_value(), c.sealed);
    }
}

std::string joinerCaseName(const ::testing::TestParamInfo<JoinerCase>& info) {
    return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Joins, JoinerSide, ::testing::ValuesIn(kJoinerCases), joinerCaseName);

// Walks a sealed join by hand and checks each step's output; the last line checks the open hello.
TEST(JoinerSide, SendsItsHelloAndProofAndKeepsTheSaltOnce) {
    JoinerJoin sealed(kCode, binding(), "h", t0);
    EXPECT_EQ(sealed.hello(), sealedHelloLine());
    JoinerJoin::Step s = sealed.line(coordinatorProve(kCode), t0);
    EXPECT_EQ(s.verdict, J::Wait);
    // The joiner answers a checking PROVE line with exactly one line, its own proof.
    EXPECT_EQ(s.send, std::vector<std::string>{proofWith(kCode)});
    s = sealed.line(tagged({kSaltLine}, kCode)[0], t0);
    // After a checking SALT the verdict is Key, the salt is handed out and nothing is sent; the
    // welcome is still to come.
    EXPECT_EQ(s.verdict, J::Key);
    EXPECT_EQ(s.salt, salt());
    EXPECT_TRUE(s.send.empty());
    // An open joiner sends the plain kHello.
    EXPECT_EQ(JoinerJoin("", binding(), "h", t0).hello(), std::string(kHello));
}

// Each answer is awaited kWelcomeWait from the line before; a silent or overlong coordinator
// ends the join naming what it owed.
TEST(JoinerSide, AwaitsEachAnswerAndSaysWhatWasOwed) {
    // Before any answer, the deadline is kWelcomeWait from the start. The reasons for a close or
    // an overlong line name the stage: first the proof.
    JoinerJoin join(kCode, binding(), "h", t0);
    EXPECT_EQ(join.deadline(), t0 + kWelcomeWait);
    EXPECT_EQ(join.ended().reason, "the session at h did not answer");
    EXPECT_EQ(join.overlong().reason,
              "the session sent a malformed proof: a line longer than 1024 bytes");
    (void)join.line(coordinatorProve(kCode), t0 + 4s);
    // A line at t0 + 4s moves the deadline to t0 + 4s + kWelcomeWait, so each wait is counted from
    // the line before.
    EXPECT_EQ(join.deadline(), t0 + 4s + kWelcomeWait);
    EXPECT_EQ(join.overlong().reason,
              "the session sent a malformed answer to the proof: a line longer than 1024 bytes");
    (void)join.line(tagged({kSaltLine}, kCode)[0], t0 + 5s);
    // After the salt, an overlong line is blamed on the welcome.
    EXPECT_EQ(join.overlong().reason,
              "the session sent a malformed welcome: a line longer than 1024 bytes");
}

// Both machines together, as korva runs them: the joiner is admitted, and the lines after the
// proofs pass both ways.
TEST(BothSides, AJoinerWithTheCodeIsAdmittedAndTheChannelsAgree) {
    // Both modes run the same exchange; only the sealed one sets up channels.
    for (bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "open");
        JoinAttempts attempts;
        const std::string code = sealed ? kCode : "";
        CoordinatorJoin coordinator(code, salt(), binding(), t0);
        JoinerJoin joiner(code, binding(), "h", t0);
        std::vector<std::string> toCoordinator{joiner.hello()}, toJoiner;
        CoordinatorJoin::Step c;
        // Lines go back and forth until the coordinator stops waiting or nothing is left to
        // deliver. Each coordinator line reaches the joiner at once, and the joiner's replies are
        // queued in order.
        while (!toCoordinator.empty() && c.verdict == V::Wait) {
            c = coordinator.line(toCoordinator.front(), t0, attempts);
            toCoordinator.erase(toCoordinator.begin());
            for (const std::string& l : c.send) {
                JoinerJoin::Step j = joiner.line(l, t0);
                ASSERT_NE(j.verdict, J::Failed) << j.reason;
                toCoordinator.insert(toCoordinator.end(), j.send.begin(), j.send.end());
            }
        }
        ASSERT_EQ(c.verdict, V::Admit);
        // The welcome the session's table makes, tagged on the admitted connection.
        const std::string welcome = c.channel ? c.channel->tag(kWelcome) : kWelcome;
        JoinerJoin::Step j = joiner.line(welcome, t0);
        ASSERT_EQ(j.verdict, J::Joined) << j.reason;
        std::optional<Channel> mine = joiner.takeChannel();
        ASSERT_EQ(mine.has_value(), sealed);
        if (sealed) {
            // The channels agree both ways: a line tagged by one side opens on the other.
            EXPECT_EQ(mine->open(c.channel->tag("JOIN 10.30.0.3")), "JOIN 10.30.0.3");
            EXPECT_EQ(c.channel->open(mine->tag("BYE")), "BYE");
        }
    }
}

}  // namespace
