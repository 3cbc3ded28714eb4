// korva's protocol and member table driven directly: what each reader takes and refuses, and the
// table's rules (one slot per host, the own slot and the opener's slot kept) across sequences of
// the coordinator's lines; the watch on the audio tool; the session key's directory and the sweep
// of those that killed korvas left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/event.h"
#include "korva/address.h"
#include "korva/commands.h"
#include "korva/coordinator_lines.h"
#include "korva/join_lines.h"
#include "korva/join_policy.h"
#include "korva/key_directory.h"
#include "korva/lines.h"
#include "korva/member_table.h"
#include "korva/options.h"
#include "korva/text.h"
#include "korva/tool_watch.h"

using namespace korva;
// korva reads and writes the framework's Events with the shared definition.
using framework::encodeEvent;
using framework::EventFrame;
using framework::FrameStatus;
using framework::kDeletePart;
using framework::kNewPart;
using framework::kNewSession;
using framework::takeEvent;
using namespace std::string_literals;

namespace {

uint32_t ip(const char* text) {
    return *parseAddress(text);
}

// Test names come from the cases' own names, never from a dump of their bytes.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

struct AddressCase {
    const char* name;
    std::string text;
    bool taken;
};
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, IsExactlyADottedQuad) {
    const AddressCase& c = GetParam();
    std::optional<uint32_t> a = parseAddress(c.text);
    ASSERT_EQ(a.has_value(), c.taken);
    // What is taken is what it prints as: nothing was skipped or read loosely.
    if (a) {
        EXPECT_EQ(dotted(*a), c.text);
    }
}

const AddressCase kAddresses[] = {
    {"Plain", "10.30.0.1", true},
    {"Zero", "0.0.0.0", true},
    {"Highest", "255.255.255.255", true},
    {"OctetAbove255", "10.30.0.256", false},
    {"ThreeOctets", "10.30.0", false},
    {"FiveOctets", "10.30.0.1.5", false},
    {"TrailingDot", "10.30.0.", false},
    {"EmptyOctet", "10..0.1", false},
    {"LeadingZero", "10.030.0.1", false},
    {"Sign", "+10.30.0.1", false},
    {"LeadingBlank", " 10.30.0.1", false},
    {"TrailingBlank", "10.30.0.1 ", false},
    {"TrailingNul", "10.30.0.1\0"s, false},
    {"NulThenMore", "10.30.0.1\0.7"s, false},
    {"Hex", "0x0a.30.0.1", false},
    {"FourDigits", "1000.1.1.1", false},
    {"Empty", "", false},
};
INSTANTIATE_TEST_SUITE_P(Texts, Address, ::testing::ValuesIn(kAddresses), caseName<AddressCase>);

TEST(Printable, EscapesWhatATerminalWouldTakeAsControl) {
    EXPECT_EQ(printable("JOIN 10.30.0.5\0\x1b[2J\\"s), "JOIN 10.30.0.5\\x00\\x1b[2J\\");
    EXPECT_EQ(printable(std::string(300, 'a')), std::string(200, 'a') + "...");
}

// The joining host is 10.30.0.2 in every welcome below.
const uint32_t kJoiner = ip("10.30.0.2");

struct AnswerCase {
    const char* name;
    std::string line;
    // "WELCOME own: table", "REFUSED reason" or "MALFORMED" followed by a part of the reason.
    std::string expected;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

std::string describe(const Answer& a) {
    if (auto* w = std::get_if<Welcome>(&a))
        return "WELCOME " + std::to_string(w->table.own()) + ": " + w->table.describe();
    if (auto* r = std::get_if<Refused>(&a)) return "REFUSED " + r->reason;
    return "MALFORMED " + std::get<Malformed>(a).reason;
}

class WelcomeLine : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(WelcomeLine, IsTakenOnlyWhenItGivesOneTableEveryHostCanHold) {
    const AnswerCase& c = GetParam();
    std::string got = describe(parseAnswer(c.line, kJoiner));
    if (c.expected.rfind("MALFORMED", 0) == 0)
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    else
        EXPECT_EQ(got, c.expected);
}

const AnswerCase kAnswers[] = {
    {"Sound", "WELCOME 1 10.30.0.1 10.30.0.2", "WELCOME 1: 10.30.0.1 10.30.0.2"},
    {"WithAHole", "WELCOME 2 10.30.0.1 - 10.30.0.2", "WELCOME 2: 10.30.0.1 - 10.30.0.2"},
    {"TrailingHoles", "WELCOME 1 10.30.0.1 10.30.0.2 - -", "WELCOME 1: 10.30.0.1 10.30.0.2"},
    {"LastSlot", "WELCOME 19 10.30.0.1 - - - - - - - - - - - - - - - - - - 10.30.0.2",
     "WELCOME 19: 10.30.0.1 - - - - - - - - - - - - - - - - - - 10.30.0.2"},
    {"Refusal", "REFUSED the session is full", "REFUSED the session is full"},
    {"RefusalWithControlBytes", "REFUSED no\x1b[2J", "REFUSED no\\x1b[2J"},
    {"BareRefusal", "REFUSED", "REFUSED "},
    {"Empty", "", "MALFORMED neither"},
    {"OtherVerb", "HELLO korva 1", "MALFORMED neither"},
    {"Bare", "WELCOME", "MALFORMED no slot"},
    {"SlotZero", "WELCOME 0 10.30.0.2", "MALFORMED \"0\" is not a slot"},
    {"SlotBeyondTheTable", "WELCOME 20 10.30.0.1 10.30.0.2", "MALFORMED \"20\" is not a slot"},
    {"SlotNotANumber", "WELCOME one 10.30.0.1 10.30.0.2", "MALFORMED \"one\" is not a slot"},
    {"NoTable", "WELCOME 1", "MALFORMED slot 0 (the opening host) is free"},
    {"OpenerFree", "WELCOME 1 - 10.30.0.2", "MALFORMED slot 0 (the opening host) is free"},
    {"OwnSlotFree", "WELCOME 2 10.30.0.1 10.30.0.2", "MALFORMED this host's slot 2 is free"},
    {"OwnSlotHoldsAnother", "WELCOME 1 10.30.0.1 10.30.0.9",
     "MALFORMED slot 1 holds 10.30.0.9, not this host"},
    {"ThisHostInTwoSlots", "WELCOME 1 10.30.0.1 10.30.0.2 10.30.0.2",
     "MALFORMED 10.30.0.2 holds two slots, 1 and 2"},
    {"AnotherHostInTwoSlots", "WELCOME 1 10.30.0.1 10.30.0.2 - 10.30.0.1",
     "MALFORMED 10.30.0.1 holds two slots, 0 and 3"},
    {"ZeroAddress", "WELCOME 1 10.30.0.1 10.30.0.2 0.0.0.0", "MALFORMED 0.0.0.0 is not a host"},
    {"GroupAddress", "WELCOME 1 10.30.0.1 10.30.0.2 224.0.0.1",
     "MALFORMED 224.0.0.1 is not the address of one host"},
    {"BroadcastAddress", "WELCOME 1 10.30.0.1 10.30.0.2 255.255.255.255",
     "MALFORMED 255.255.255.255 is not the address of one host"},
    {"AWord", "WELCOME 1 10.30.0.1 nonsense", "MALFORMED \"nonsense\" is not an address"},
    {"AddressThenNul", "WELCOME 1 10.30.0.1 10.30.0.2\0"s, "MALFORMED \"10.30.0.2\\x00\""},
    {"AddressThenNulAndMore", "WELCOME 1 10.30.0.1\0x 10.30.0.2"s, "MALFORMED \"10.30.0.1\\x00x\""},
    {"TooManySlots", "WELCOME 1 10.30.0.1 10.30.0.2 - - - - - - - - - - - - - - - - - - -",
     "MALFORMED more than 20 slots"},
};
INSTANTIATE_TEST_SUITE_P(Lines, WelcomeLine, ::testing::ValuesIn(kAnswers), caseName<AnswerCase>);

// A member host's table: the opener, another member, this host (10.30.0.2) in slot 2, a hole.
Table memberTable() {
    auto a = parseAnswer("WELCOME 2 10.30.0.1 10.30.0.9 10.30.0.2 - 10.30.0.4", kJoiner);
    return std::get<Welcome>(a).table;
}

struct LineCase {
    const char* name;
    std::string line;
    Outcome::Kind kind;
    std::string tableAfter;  // the table's description after the line
};
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class CoordinatorLineOnAMember : public ::testing::TestWithParam<LineCase> {};

TEST_P(CoordinatorLineOnAMember, ChangesTheTableOnlyAsEveryEngineWould) {
    const LineCase& c = GetParam();
    Table t = memberTable();
    Outcome o = applyCoordinatorLine(t, c.line);
    EXPECT_EQ(o.kind, c.kind) << o.why;
    EXPECT_EQ(t.describe(), c.tableAfter);
    EXPECT_EQ(t.own(), 2);
    if (o.kind == Outcome::Ignored || o.kind == Outcome::Fatal) {
        EXPECT_FALSE(o.why.empty());
    }
}

const std::string kBefore = "10.30.0.1 10.30.0.9 10.30.0.2 - 10.30.0.4";
const LineCase kLines[] = {
    {"JoinTakesTheLowestFreeSlot", "JOIN 10.30.0.5", Outcome::Joined,
     "10.30.0.1 10.30.0.9 10.30.0.2 10.30.0.5 10.30.0.4"},
    {"LeaveFreesTheMembersSlot", "LEAVE 10.30.0.9", Outcome::Left,
     "10.30.0.1 - 10.30.0.2 - 10.30.0.4"},
    {"LeaveOfTheLastFreesIt", "LEAVE 10.30.0.4", Outcome::Left, "10.30.0.1 10.30.0.9 10.30.0.2"},
    {"Quit", "QUIT", Outcome::Ended, kBefore},
    {"LeaveOfThisHost", "LEAVE 10.30.0.2", Outcome::Ignored, kBefore},
    {"LeaveOfTheOpener", "LEAVE 10.30.0.1", Outcome::Ignored, kBefore},
    {"LeaveOfAStranger", "LEAVE 10.30.0.7", Outcome::Ignored, kBefore},
    {"JoinOfThisHost", "JOIN 10.30.0.2", Outcome::Fatal, kBefore},
    {"JoinOfTheOpener", "JOIN 10.30.0.1", Outcome::Fatal, kBefore},
    {"JoinOfAMember", "JOIN 10.30.0.4", Outcome::Fatal, kBefore},
    {"JoinOfZero", "JOIN 0.0.0.0", Outcome::Fatal, kBefore},
    {"JoinOfAGroup", "JOIN 239.1.2.3", Outcome::Fatal, kBefore},
    {"JoinOfTheBroadcastAddress", "JOIN 255.255.255.255", Outcome::Fatal, kBefore},
    {"JoinOfThisNetwork", "JOIN 0.1.2.3", Outcome::Fatal, kBefore},
    {"LeaveOfZero", "LEAVE 0.0.0.0", Outcome::Fatal, kBefore},
    {"JoinWithANul", "JOIN 10.30.0.5\0"s, Outcome::Fatal, kBefore},
    {"LeaveOfThisHostWithANul", "LEAVE 10.30.0.2\0"s, Outcome::Fatal, kBefore},
    {"JoinOfNoAddress", "JOIN 10.30.0.", Outcome::Fatal, kBefore},
    {"JoinWithTwoBlanks", "JOIN  10.30.0.5", Outcome::Fatal, kBefore},
    {"QuitWithMore", "QUIT now", Outcome::Fatal, kBefore},
    {"LowerCase", "join 10.30.0.5", Outcome::Fatal, kBefore},
    {"Empty", "", Outcome::Fatal, kBefore},
};
INSTANTIATE_TEST_SUITE_P(Lines, CoordinatorLineOnAMember, ::testing::ValuesIn(kLines),
                         caseName<LineCase>);

// A coordinator that tells a host to leave its own slot and then sends a newcomer must not get
// the newcomer into that slot: the engine would give it the handle it still uses as its own.
TEST(CoordinatorLines, NeverGiveAwayTheOwnSlot) {
    Table t = memberTable();
    EXPECT_EQ(applyCoordinatorLine(t, "LEAVE 10.30.0.2").kind, Outcome::Ignored);
    Outcome o = applyCoordinatorLine(t, "JOIN 10.30.0.5");
    EXPECT_EQ(o.kind, Outcome::Joined);
    EXPECT_EQ(o.slot, 3);
    EXPECT_EQ(t.find(kJoiner), 2);
}

TEST(CoordinatorLines, AJoinToAFullTableEndsThePart) {
    Table t = memberTable();
    for (int k = 10; !t.full(); ++k)
        ASSERT_EQ(applyCoordinatorLine(t, "JOIN 10.30.1." + std::to_string(k)).kind,
                  Outcome::Joined);
    std::string full = t.describe();
    Outcome o = applyCoordinatorLine(t, "JOIN 10.30.2.1");
    EXPECT_EQ(o.kind, Outcome::Fatal);
    EXPECT_EQ(o.why, "the session is full");
    EXPECT_EQ(t.describe(), full);
}

TEST(Table, OpenedHoldsItselfInSlotZeroAndKeepsIt) {
    Table t = Table::opened(ip("10.30.0.1"));
    EXPECT_EQ(t.describe(), "10.30.0.1");
    EXPECT_EQ(t.remove(ip("10.30.0.1")).refusal, Refusal::OwnSlot);
    EXPECT_EQ(t.add(ip("10.30.0.1")).refusal, Refusal::Present);
    EXPECT_EQ(t.add(0).refusal, Refusal::NoAddress);
    EXPECT_EQ(t.add(ip("224.0.0.1")).refusal, Refusal::NotAHost);
    EXPECT_EQ(t.add(ip("240.0.0.1")).refusal, Refusal::NotAHost);
    EXPECT_EQ(t.remove(ip("10.30.0.9")).refusal, Refusal::Absent);
    Change c = t.add(ip("10.30.0.9"));
    EXPECT_TRUE(c);
    EXPECT_EQ(c.slot, 1);
    EXPECT_EQ(t.remove(ip("10.30.0.9")).slot, 1);
    EXPECT_EQ(t.describe(), "10.30.0.1");
}

TEST(Table, FromSlotsKeepsTheRules) {
    std::array<uint32_t, kMaxMembers> slots{};
    slots[0] = ip("10.30.0.1");
    slots[3] = ip("10.30.0.2");
    std::string why;
    EXPECT_TRUE(Table::fromSlots(slots, 3, &why)) << why;
    EXPECT_FALSE(Table::fromSlots(slots, 2, &why));
    EXPECT_EQ(why, "this host's slot 2 is free");
    EXPECT_FALSE(Table::fromSlots(slots, kMaxMembers, &why));
    EXPECT_FALSE(Table::fromSlots(slots, -1, &why));
    slots[7] = slots[3];
    EXPECT_FALSE(Table::fromSlots(slots, 3, &why));
    EXPECT_EQ(why, "10.30.0.2 holds two slots, 3 and 7");
}

struct CommandCase {
    const char* name;
    std::string line;
    Command::Kind kind;
    std::string text;
    const char* address;
};
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class TypedCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TypedCommand, IsRead) {
    const CommandCase& c = GetParam();
    Command got = parseCommand(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
    if (c.address) {
        EXPECT_EQ(dotted(got.address), c.address);
    }
}

const CommandCase kCommands[] = {
    {"Blank", "   ", Command::Nothing, "", nullptr},
    {"Quit", "quit", Command::Quit, "", nullptr},
    {"QuitWithBlanks", "  quit  ", Command::Quit, "", nullptr},
    {"Echo", "echo  hello there", Command::Echo, "hello there", nullptr},
    {"EmptyEcho", "echo", Command::Echo, "", nullptr},
    {"Join", "join 10.30.0.5", Command::Join, "", "10.30.0.5"},
    {"LeaveWithTab", "leave\t10.30.0.5 ", Command::Leave, "", "10.30.0.5"},
    {"JoinOfNoAddress", "join 10.30.0", Command::Unknown, "", nullptr},
    {"JoinWithMore", "join 10.30.0.5 now", Command::Unknown, "", nullptr},
    {"JoinWithANul", "join 10.30.0.5\0"s, Command::Unknown, "", nullptr},
    {"Other", "dance", Command::Unknown, "", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Lines, TypedCommand, ::testing::ValuesIn(kCommands),
                         caseName<CommandCase>);

TEST(Options, AreReadAsBefore) {
    auto parse = [](std::vector<std::string_view> args) { return parseOptions(args); };
    Options o = parse({});
    EXPECT_EQ(o.kind, Options::Run);
    EXPECT_EQ(o.port, 4990);
    EXPECT_EQ(o.coordinator, "");
    o = parse({"--join", "10.30.0.1", "--port", "5100"});
    EXPECT_EQ(o.kind, Options::Run);
    EXPECT_EQ(o.port, 5100);
    EXPECT_EQ(o.coordinator, "10.30.0.1");
    EXPECT_EQ(parse({"--help"}).kind, Options::Help);
    EXPECT_EQ(parse({"-h", "--bogus"}).kind, Options::Help);
    for (std::string_view bad : {"0", "65536", "12ab", "", "-1"}) {
        o = parse({"--port", bad});
        EXPECT_EQ(o.kind, Options::BadPort) << bad;
        EXPECT_EQ(o.badPort, bad);
    }
}

TEST(Options, TakeTheSealsOptionsAndNeverACode) {
    auto parse = [](std::vector<std::string_view> args) { return parseOptions(args); };
    Options o = parse({"--join", "10.30.0.1", "--code-file", "/run/code"});
    EXPECT_EQ(o.kind, Options::Run);
    EXPECT_FALSE(o.open);
    EXPECT_EQ(o.codeFile, "/run/code");
    o = parse({"--open", "--join", "10.30.0.1"});
    EXPECT_EQ(o.kind, Options::Run);
    EXPECT_TRUE(o.open);
    EXPECT_EQ(parse({"--new-code"}).kind, Options::NewCode);
    // A code on the command line is refused as such, wherever it stands.
    EXPECT_EQ(parse({"--code", "7K2Q-M9PA-X4ZT-0B1C-HJKN"}).kind, Options::CodeInArguments);
    EXPECT_EQ(parse({"--join", "h", "--code=7K2Q-M9PA"}).kind, Options::CodeInArguments);
}

// A command line korva does not take is Usage, with the problem named in words that show what
// was given as printable text.
TEST(Options, NameWhatIsWrong) {
    const struct {
        std::vector<std::string_view> args;
        const char* problem;
    } cases[] = {
        {{"--verbose"}, "unknown option --verbose"},
        {{"-x"}, "unknown option -x"},
        {{"--bo\x1b[2Jgus"}, "unknown option --bo\\x1b[2Jgus"},
        {{"host"}, "unexpected argument host"},
        {{"--join"}, "--join needs the host of the session"},
        {{"--join", ""}, "--join needs the host of the session"},
        {{"--join", "--open"}, "--join needs the host of the session"},
        {{"--port"}, "--port needs a port number"},
        {{"--code-file"}, "--code-file needs the file that holds the join code"},
        {{"--code-file", "--open"}, "--code-file needs the file that holds the join code"},
        {{"--new-code", "--open"}, "--new-code takes no other arguments"},
        {{"--open", "--code-file", "/run/code"},
         "--open holds a session without a join code, so it takes no --code-file"},
    };
    for (const auto& c : cases) {
        Options o = parseOptions(c.args);
        EXPECT_EQ(o.kind, Options::Usage) << c.problem;
        EXPECT_EQ(o.problem, c.problem);
    }
}

struct CodeCase {
    const char* name;
    std::string typed;
    std::string problem;  // "" when taken
};
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class TypedCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(TypedCode, IsRefusedWithWhatIsWrongWithIt) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(codeProblem(c.typed), c.problem);
    EXPECT_EQ(seal::canonicalCode(c.typed).has_value(), c.problem.empty());
}

const CodeCase kTypedCodes[] = {
    {"Made", "7K2Q-M9PA-X4ZT-0B1C-HJKN", ""},
    {"LowerCaseWithBlanks", "7k2q m9pa\tx4zt 0b1c hjkn", ""},
    {"LettersReadAsDigits", "OIL0-M9PA-X4ZT-0B1C-HJKN", ""},
    {"Bang", "7K2Q-M9PA-X4ZT-0B1C-HJK!", "character 24, '!', is not a letter or a digit"},
    {"BangFirst", "!7K2Q-M9PA-X4ZT-0B1C-HJKN", "character 1, '!', is not a letter or a digit"},
    {"Dot", "7K2Q.M9PA-X4ZT-0B1C-HJKN", "character 5, '.', is not a letter or a digit"},
    {"U", "7K2Q-M9PA-X4ZT-0B1C-HJKu", "character 24, 'u', is a letter codes leave out"},
    {"ControlByte", "7K2Q-M9PA\x1b-X4ZT-0B1C-HJKN",
     "character 10, '\\x1b', is not a letter or a digit"},
    {"Accent", "7K2Q-M9PA-X4ZT-0B1C-HJK\xc3\xa9",
     "character 24, '\\xc3', is not a letter or a digit"},
    {"OneShort", "7K2Q-M9PA-X4ZT-0B1C-HJK", "it has 19 letters and digits, and a code needs 20"},
    {"Empty", "", "it has 0 letters and digits, and a code needs 20"},
    {"OnlyDashes", "----", "it has 0 letters and digits, and a code needs 20"},
    {"Longest", std::string(64, 'A'), ""},
    {"TooLong", std::string(65, 'A'),
     "it has 65 letters and digits, more than the 64 a code may have"},
};
INSTANTIATE_TEST_SUITE_P(Texts, TypedCode, ::testing::ValuesIn(kTypedCodes), caseName<CodeCase>);

// Every byte, wherever it stands in a code: the problem names it exactly when the code is not
// taken for it.
TEST(TypedCode, AgreesWithTheCanonicalFormOnEveryByte) {
    const std::string symbols = "7K2QM9PAX4ZT0B1CHJKN";
    for (int b = 0; b < 256; ++b)
        for (std::size_t at : {std::size_t(0), std::size_t(10), symbols.size()}) {
            std::string typed = symbols;
            typed.insert(at, 1, char(b));
            const std::string problem = codeProblem(typed);
            EXPECT_EQ(seal::canonicalCode(typed).has_value(), problem.empty()) << b << " " << at;
            if (!problem.empty()) {
                EXPECT_EQ(problem.rfind("character " + std::to_string(at + 1) + ", ", 0), 0u)
                    << problem;
            }
        }
}

TEST(ProcessFiles, StatIsReadToTheLastParenthesis) {
    const std::string tail = " 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0 189021 3133440 410";
    auto s = parseProcessStat("28087 (RQaudio) S 28084 28084 7538" + tail);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pid, 28087);
    EXPECT_EQ(s->name, "RQaudio");
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->parent, 28084);
    EXPECT_EQ(s->started, 189021u);
    // A name may hold blanks and parentheses of its own.
    s = parseProcessStat("12 (a) (b) c) Z 1 12 12" + tail);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "a) (b) c");
    EXPECT_EQ(s->state, 'Z');
    EXPECT_EQ(s->parent, 1);
    for (const std::string& bad :
         {std::string(""), "28087 RQaudio S 1 1 1" + tail, std::string("28087 (RQaudio) S 1 1 1"),
          "x (RQaudio) S 1 1 1" + tail, "28087 (RQaudio) S -5 1 1" + tail,
          "28087 (RQaudio) SS 1 1 1" + tail})
        EXPECT_FALSE(parseProcessStat(bad)) << bad;
    EXPECT_EQ(parseChildren("301 302 17\n"), (std::vector<int>{301, 302, 17}));
    EXPECT_EQ(parseChildren(""), std::vector<int>{});
    EXPECT_EQ(parseChildren("5 x 0 99999999999 6"), (std::vector<int>{5, 6}));
}

// What the tool watch says of a run of looks, and when.
TEST(ToolWatch, SaysOnceThatTheToolDidNotStartOrHasEnded) {
    using namespace std::chrono_literals;
    const ToolWatch::Time t0{};
    const ToolWatch::Seen tool{4321, 777, t0}, other{4321, 778, t0 + 5s};
    using News = ToolWatch::News;
    {
        // Never seen: said once the wait is over, and never again.
        ToolWatch w(t0);
        EXPECT_EQ(w.nextLook(), t0);
        EXPECT_EQ(w.looked(t0, std::nullopt), News::None);
        EXPECT_EQ(w.nextLook(), t0 + kToolLookInterval);
        EXPECT_EQ(w.looked(t0 + kToolStartWait - 1ms, std::nullopt), News::None);
        EXPECT_EQ(w.looked(t0 + kToolStartWait, std::nullopt), News::DidNotStart);
        EXPECT_EQ(w.nextLook(), ToolWatch::Time::max());
        EXPECT_EQ(w.looked(t0 + kToolStartWait + 1s, tool), News::None);
    }
    {
        // Seen, and gone again before it was old enough to have started: it failed to start, and
        // that is said as soon as it is seen gone.
        ToolWatch w(t0);
        EXPECT_EQ(w.looked(t0, tool), News::None);
        EXPECT_EQ(w.looked(t0 + kToolStartedAge - 1ms, std::nullopt), News::DidNotStart);
        EXPECT_EQ(w.looked(t0 + kToolStartWait + 1s, std::nullopt), News::None);
    }
    {
        // Gone once it was old enough, even within the engine's start wait: it had started and
        // has ended, however late korva looks.
        ToolWatch w(t0);
        EXPECT_EQ(w.looked(t0 + 1s, tool), News::None);
        EXPECT_EQ(w.looked(t0 + kToolStartedAge, std::nullopt), News::Ended);
    }
    {
        // Seen late in the wait, then running for long, then gone: said once, when gone.
        ToolWatch w(t0);
        EXPECT_EQ(w.looked(t0 + 9s, tool), News::None);
        EXPECT_EQ(w.seen(), tool);
        EXPECT_EQ(w.looked(t0 + 1h, tool), News::None);
        EXPECT_EQ(w.looked(t0 + 1h + 1s, std::nullopt), News::Ended);
        EXPECT_EQ(w.looked(t0 + 1h + 2s, tool), News::None);
        EXPECT_EQ(w.looked(t0 + 1h + 3s, std::nullopt), News::None);
    }
    {
        // Another process under the same number: the one seen has ended.
        ToolWatch w(t0);
        EXPECT_EQ(w.looked(t0, tool), News::None);
        EXPECT_EQ(w.looked(t0 + kToolStartWait, other), News::Ended);
    }
}

// The sealed join's lines: each reader takes exactly what its writer makes, and nothing looser.
TEST(SealedJoin, LinesAreReadBackExactly) {
    const seal::Challenge c = seal::makeChallenge(), j = seal::makeChallenge();
    const seal::Proof p = seal::prove("7K2QM9PAX4ZT0B1CHJKN", seal::Role::Coordinator, {c, j});
    const seal::Salt salt = seal::makeSalt();

    auto hello = parseHello(sealedHello(j));
    ASSERT_TRUE(std::holds_alternative<SealedHello>(hello));
    EXPECT_EQ(std::get<SealedHello>(hello).challenge, j);
    EXPECT_TRUE(std::holds_alternative<OpenHello>(parseHello(kHello)));
    auto prove = parseProve(proveLine({c, p}));
    ASSERT_TRUE(prove);
    EXPECT_EQ(prove->challenge, c);
    EXPECT_EQ(prove->proof, p);
    EXPECT_EQ(parseProof(proofLine(p)), p);
    EXPECT_EQ(parseSalt(saltLine(salt)), salt);
}

// The lines after the proofs: each side reads what the other sent, in order, and nothing that
// was altered, replayed, dropped, reflected or tagged under another join.
TEST(SealedJoin, ChannelTakesOnlyTheOtherSidesLinesInOrder) {
    seal::Binding b{seal::makeChallenge(), seal::makeChallenge(), 1, 2};
    const seal::ChannelKey key = seal::channelKey("7K2QM9PAX4ZT0B1CHJKN", b);
    Channel coordinator(key, seal::Role::Coordinator), joiner(key, seal::Role::Joiner);
    const std::string salt = coordinator.tag("SALT 00112233445566778899aabbccddeeff");
    const std::string welcome = coordinator.tag("WELCOME 1 10.30.0.1 10.30.0.2");
    const std::string join = coordinator.tag("JOIN 10.30.0.3");
    EXPECT_EQ(joiner.open(salt), "SALT 00112233445566778899aabbccddeeff");
    EXPECT_FALSE(joiner.open(join));  // the welcome was dropped
    std::string altered = welcome;
    altered[28] = '9';  // 10.30.0.9
    EXPECT_FALSE(joiner.open(altered));
    EXPECT_FALSE(joiner.open("WELCOME 1 10.30.0.1 10.30.0.2"));
    EXPECT_FALSE(joiner.open(welcome + "0"));
    EXPECT_EQ(joiner.open(welcome), "WELCOME 1 10.30.0.1 10.30.0.2");
    EXPECT_FALSE(joiner.open(welcome));  // replayed
    EXPECT_EQ(joiner.open(join), "JOIN 10.30.0.3");
    // The joiner's own line sent back to it, and a line of another join, do not check.
    const std::string bye = joiner.tag("BYE");
    EXPECT_FALSE(joiner.open(bye));
    b.joinerAddress = 3;
    Channel other(seal::channelKey("7K2QM9PAX4ZT0B1CHJKN", b), seal::Role::Coordinator);
    EXPECT_FALSE(other.open(bye));
    EXPECT_EQ(coordinator.open(bye), "BYE");
}

struct JoinLineCase {
    const char* name;
    std::string line;
};
void PrintTo(const JoinLineCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedJoinLine : public ::testing::TestWithParam<JoinLineCase> {};

TEST_P(MalformedJoinLine, IsNoneOfTheJoinsLines) {
    const std::string& l = GetParam().line;
    EXPECT_TRUE(std::holds_alternative<NotAHello>(parseHello(l)));
    EXPECT_FALSE(parseProve(l));
    EXPECT_FALSE(parseProof(l));
    EXPECT_FALSE(parseSalt(l));
}

const std::string k16 = std::string(32, 'a'), k32 = std::string(64, 'b');
const JoinLineCase kMalformedJoinLines[] = {
    {"Empty", ""},
    {"HelloShortChallenge", "HELLO korva 1 SEALED " + k16.substr(1)},
    {"HelloLongChallenge", "HELLO korva 1 SEALED " + k16 + "a"},
    {"HelloUpperCaseHex", "HELLO korva 1 SEALED " + std::string(32, 'A')},
    {"HelloTrailingBlank", "HELLO korva 1 SEALED " + k16 + " "},
    {"HelloOtherVersion", "HELLO korva 2 SEALED " + k16},
    {"ProveOneField", "PROVE " + k16},
    {"ProveSwapped", "PROVE " + k32 + " " + k16},
    {"ProveTwoBlanks", "PROVE " + k16 + "  " + k32},
    {"ProveNotHex", "PROVE " + std::string(31, 'a') + "g " + k32},
    {"ProofShort", "PROOF " + k16},
    {"ProofWithANul", "PROOF " + k32.substr(0, 63) + '\0'},
    {"ProofLowerVerb", "proof " + k32},
    {"SaltLong", "SALT " + k32},
    {"SaltThenMore", "SALT " + k16 + " x"},
    {"VerbAlone", "SALT"},
};
INSTANTIATE_TEST_SUITE_P(Lines, MalformedJoinLine, ::testing::ValuesIn(kMalformedJoinLines),
                         caseName<JoinLineCase>);

TEST(JoinAttempts, RefuseAnAddressPastItsFailuresUntilTheWindowHasPassed) {
    using namespace std::chrono_literals;
    JoinAttempts attempts;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const uint32_t a = ip("10.30.0.9"), b = ip("10.30.0.10");
    for (int i = 0; i < kMaxFailedJoins; ++i) {
        EXPECT_TRUE(attempts.allowed(a, t0 + 1s * i)) << i;
        attempts.failed(a, t0 + 1s * i);
    }
    EXPECT_FALSE(attempts.allowed(a, t0 + 10s));
    EXPECT_TRUE(attempts.allowed(b, t0 + 10s));  // another address is not held up
    EXPECT_TRUE(attempts.allowed(a, t0 + kFailureWindow));
    attempts.failed(a, t0 + kFailureWindow);  // a new window
    EXPECT_TRUE(attempts.allowed(a, t0 + kFailureWindow + 1s));

    // Many addresses: the memory stays bounded, and a fresh failure is always remembered.
    for (uint32_t k = 0; k < kTrackedAddresses * 2; ++k) attempts.failed(k + 1, t0 + 2min);
    EXPECT_LE(attempts.tracked(), kTrackedAddresses);
    for (int i = 0; i < kMaxFailedJoins; ++i) attempts.failed(b, t0 + 3min);
    EXPECT_FALSE(attempts.allowed(b, t0 + 3min));
}

// Which waiting connection is turned away when too many wait: given as (address, seconds until
// its wait ends) in the order they are held.
struct CrowdCase {
    const char* name;
    std::vector<std::pair<uint32_t, int>> waiting;
    std::size_t victim;
};

class Crowd : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(Crowd, TurnsAwayTheLongestWaitingOfTheAddressWithTheMost) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Waiting> waiting;
    for (auto [address, left] : GetParam().waiting)
        waiting.push_back({address, now + std::chrono::seconds(left)});
    EXPECT_EQ(crowdVictim(waiting), GetParam().victim);
}

const CrowdCase kCrowds[] = {
    {"OneAddressFloods", {{9, 1}, {5, 2}, {5, 3}, {1, 0}}, 1},
    // One connection per address: the oldest goes, whatever the addresses' values. A joiner that
    // has said hello waits with a fresh deadline, so a crowd's older connections go first.
    {"ManyAddressesOldestGoes", {{0x0a000063, 2}, {0x0a000001, 3}, {0x0a0000fe, 1}}, 2},
    {"JoinerBelowTheCrowdsAddressesStays", {{0x0a000002, 3}, {0x0a000064, 1}, {0x0a000065, 2}}, 1},
    {"OldestOfTheFloodingAddress", {{7, 0}, {3, 3}, {3, 1}, {3, 2}}, 2},
};
INSTANTIATE_TEST_SUITE_P(Waiting, Crowd, ::testing::ValuesIn(kCrowds), caseName<CrowdCase>);

TEST(LineBuffer, GivesWholeLinesAndSeesOverlongOnes) {
    std::string buffer = "QUIT\nJOIN 1";
    EXPECT_EQ(takeLine(buffer), "QUIT");
    EXPECT_EQ(takeLine(buffer), std::nullopt);
    EXPECT_EQ(buffer, "JOIN 1");
    EXPECT_FALSE(overlong(buffer));
    buffer = std::string(kMaxLine, 'x');
    EXPECT_FALSE(overlong(buffer));
    buffer += "x";
    EXPECT_TRUE(overlong(buffer));
    // A line too long is too long even when its end has come.
    buffer += "\nQUIT\n";
    EXPECT_TRUE(overlong(buffer));
}

TEST(Events, AreTakenWholeAndTheirLengthChecked) {
    std::vector<uint8_t> buffer = encodeEvent(51, std::vector<uint8_t>{'a', 'b'});
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0, 51, 0, 0, 0, 2, 'a', 'b'}));
    auto second = encodeEvent(1, {});
    buffer.insert(buffer.end(), second.begin(), second.end());
    buffer.push_back(0);  // the start of a third
    EventFrame e;
    ASSERT_EQ(takeEvent(buffer, e), FrameStatus::Whole);
    EXPECT_EQ(e.type, 51);
    EXPECT_EQ(e.data, (std::vector<uint8_t>{'a', 'b'}));
    ASSERT_EQ(takeEvent(buffer, e), FrameStatus::Whole);
    EXPECT_EQ(e.type, 1);
    EXPECT_TRUE(e.data.empty());
    EXPECT_EQ(takeEvent(buffer, e), FrameStatus::Partial);
    EXPECT_EQ(buffer.size(), 1u);

    for (uint32_t length : {uint32_t(kMaxPayload) + 1, 0x80000000u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> head(8);
        put32(&head[4], length);
        EXPECT_EQ(takeEvent(head, e), FrameStatus::Broken) << length;
    }
    std::vector<uint8_t> waiting(8);
    put32(&waiting[4], uint32_t(kMaxPayload));
    EXPECT_EQ(takeEvent(waiting, e), FrameStatus::Partial);
}

// The engine's side of the session Events, as far as handles go: a new session puts the
// initiator at handle 0, a new part takes the lowest free handle unless its host is present, a
// deleted part frees every handle at its host.
std::map<int, uint32_t> engineTableAfter(const std::vector<std::vector<uint8_t>>& events,
                                         int& local) {
    std::map<int, uint32_t> members;
    for (const auto& e : events) {
        uint32_t a = 0;
        std::memcpy(&a, &e[e[0] == kNewSession ? 2 : 1], 4);
        if (e[0] == kNewSession) {
            members = {{0, a}};
            local = e[1] - 1;
        } else if (e[0] == kNewPart) {
            bool present = false;
            for (auto& [h, m] : members) present = present || m == a;
            int h = 0;
            while (members.count(h)) ++h;
            if (!present) members[h] = a;
        } else if (e[0] == kDeletePart) {
            std::erase_if(members, [&](const auto& m) { return m.second == a; });
        }
    }
    return members;
}

TEST(Replay, BringsAnEngineToTheTableWhateverItsHolesAndAddresses) {
    const char* welcomes[] = {
        "WELCOME 1 10.30.0.1 10.30.0.2",
        "WELCOME 3 10.30.0.1 - 10.30.0.7 10.30.0.2 - 10.30.0.8",
        // Members at the loopback addresses a placeholder would otherwise take.
        "WELCOME 4 10.30.0.1 - 127.254.0.1 - 10.30.0.2 127.254.0.2 - 127.254.0.4",
    };
    for (const char* w : welcomes) {
        Table t = std::get<Welcome>(parseAnswer(w, kJoiner)).table;
        int local = -1;
        std::map<int, uint32_t> engine = engineTableAfter(replayEvents(t), local);
        std::map<int, uint32_t> expected;
        for (int h = 0; h < kMaxMembers; ++h)
            if (t.at(h)) expected[h] = t.at(h);
        EXPECT_EQ(engine, expected) << w;
        EXPECT_EQ(local, t.own()) << w;
    }
}

// A directory for the key directories of one test, removed with it.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        char pattern[] = "/tmp/korva-unit.XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A key directory as a korva makes it, with a lock nobody holds: left by a korva that was killed.
std::filesystem::path leftBehind(const std::filesystem::path& base, const std::string& name,
                                 std::vector<std::string> files = {"lock", "session.key"}) {
    std::filesystem::path dir = base / name;
    std::filesystem::create_directory(dir);
    for (const std::string& f : files) std::ofstream(dir / f) << "x";
    return dir;
}

TEST(KeyDirectory, IsSweptOnlyWhenTheKorvaThatMadeItIsGoneAndItIsKorvas) {
    namespace fs = std::filesystem;
    Scratch scratch;
    const std::vector<std::string> bases = {scratch.path.string()};
    const std::array<uint8_t, 32> key{1, 2, 3};
    KeyDirectory running;
    ASSERT_EQ(running.write(bases, key).reason(), "");
    const fs::path runningDir = fs::path(running.path()).parent_path();
    EXPECT_EQ(runningDir.parent_path(), scratch.path);
    EXPECT_TRUE(isKeyDirectoryName(runningDir.filename().string()));
    // A korva killed after writing its key: a child process that ends without removing it.
    fs::path killedDir;
    {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        if (child == 0) {
            KeyDirectory k;
            (void)k.write(bases, key);
            std::string made = fs::path(k.path()).parent_path().string();
            [[maybe_unused]] ssize_t w = write(pipeFds[1], made.data(), made.size());
            _exit(0);
        }
        close(pipeFds[1]);
        char buffer[512];
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        close(pipeFds[0]);
        waitpid(child, nullptr, 0);
        ASSERT_GT(n, 0);
        killedDir = std::string(buffer, std::size_t(n));
    }
    ASSERT_TRUE(fs::exists(killedDir / "session.key"));
    const fs::path abandoned = leftBehind(scratch.path, "korva-AbC123");
    // Not korva's to clear: an odd name, something else inside, no lock (made by a korva that
    // took none), a link, a plain file, a directory of another user.
    const std::vector<fs::path> kept = {
        leftBehind(scratch.path, "korva-AbC12"),
        leftBehind(scratch.path, "korva-AbC12!"),
        leftBehind(scratch.path, "korva-AbC1234"),
        leftBehind(scratch.path, "Korva-AbC123"),
        leftBehind(scratch.path, "korva-Extra1", {"lock", "session.key", "notes"}),
        leftBehind(scratch.path, "korva-Older1", {"session.key"}),
        leftBehind(scratch.path, "korva-NoKey1", {"lock"}),
    };
    const fs::path target = leftBehind(scratch.path, "elsewhere");
    fs::create_directory_symlink(target, scratch.path / "korva-Link01");
    std::ofstream(scratch.path / "korva-File01") << "x";
    fs::path foreign;
    if (geteuid() == 0) {
        foreign = leftBehind(scratch.path, "korva-Other1");
        for (const char* f : {"", "lock", "session.key"})
            ASSERT_EQ(chown((foreign / f).c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(sweepAbandonedKeyDirectories(scratch.path.string()), 2);
    EXPECT_FALSE(fs::exists(killedDir));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(running.path()));
    EXPECT_TRUE(fs::exists(runningDir / "lock"));
    for (const fs::path& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
    EXPECT_TRUE(fs::is_symlink(scratch.path / "korva-Link01"));
    EXPECT_TRUE(fs::exists(target / "session.key"));
    EXPECT_TRUE(fs::exists(scratch.path / "korva-File01"));
    if (!foreign.empty()) {
        EXPECT_TRUE(fs::exists(foreign / "session.key"));
    }

    // The running korva's own end removes its directory; a sweep then finds nothing more.
    running.remove();
    EXPECT_FALSE(fs::exists(runningDir));
    EXPECT_EQ(sweepAbandonedKeyDirectories(scratch.path.string()), 0);
    EXPECT_EQ(sweepAbandonedKeyDirectories((scratch.path / "missing").string()), 0);
}

// Where the key goes: the first base korva can write in, else /tmp.
TEST(KeyDirectory, GoesUnderTheFirstUsableBase) {
    namespace fs = std::filesystem;
    Scratch scratch;
    const std::array<uint8_t, 32> key{};
    KeyDirectory k;
    ASSERT_EQ(k.write({"relative", (scratch.path / "missing").string(), scratch.path.string()}, key)
                  .reason(),
              "");
    EXPECT_EQ(fs::path(k.path()).parent_path().parent_path(), scratch.path);
    EXPECT_EQ(fs::file_size(k.path()), key.size());
    EXPECT_EQ(fs::status(k.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(k.path()).parent_path()).permissions(), fs::perms::owner_all);
    KeyDirectory fallback;
    ASSERT_EQ(fallback.write({}, key).reason(), "");
    EXPECT_EQ(fs::path(fallback.path()).parent_path().parent_path(), "/tmp");
}

}  // namespace
