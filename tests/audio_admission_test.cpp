// Admission: each sender's budget and stream position, full ports, receive work batches, drops.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

// =============================================================================================
// Admission: each sender's budget and stream position

// One datagram offered to the admission of one sender: milliseconds after the previous offer,
// payload type, sequence number, whether the sender's port is open, and the verdict.
struct Offer {
    int32_t after;
    int type;
    uint16_t seq;
    bool open;
    bool accepted;
    bool continues;
};

// n offers at the same moment with consecutive sequence numbers.
std::vector<Offer> burst(int n, int type, uint16_t firstSeq, bool accepted) {
    std::vector<Offer> offers;
    for (int k = 0; k < n; ++k)
        offers.push_back({0, type, uint16_t(firstSeq + k), true, accepted, true});
    return offers;
}

std::vector<Offer> concat(std::initializer_list<std::vector<Offer>> parts) {
    std::vector<Offer> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Admission, BudgetAndStreamPosition) {
    const int G = PT_GSM, S = PT_STOP;
    // The usual start: a first frame opens the port, the next continues the stream.
    const std::vector<Offer> start = {{0, G, 100, false, true, false},
                                      {100, G, 101, true, true, true}};
    struct Scenario {
        const char* name;
        std::vector<Offer> offers;
        uint32_t overBudget, outOfStream;
    };
    const Scenario scenarios[] = {
        {"STOP right after the last frame", concat({start, {{100, S, 102, true, true, true}}}), 0,
         0},
        {"STOP after 31 frames lost", concat({start, {{100, S, 133, true, true, true}}}), 0, 0},
        {"STOP 33 ahead", concat({start, {{100, S, 134, true, false, false}}}), 0, 1},
        {"STOP repeating the last number or behind it",
         concat({start, {{100, S, 101, true, false, false}, {0, S, 60000, true, false, false}}}), 0,
         2},
        {"STOP across the wrap",
         {{0, G, 65530, false, true, false},
          {100, G, 65535, true, true, true},
          {100, S, 3, true, true, true}},
         0,
         0},
        {"STOP of a sender never heard", {{0, S, 7, false, true, false}}, 0, 0},
        {"STOP outside the stream with the port closed",
         concat({start, {{100, S, 102, true, true, true}, {100, S, 5000, false, false, false}}}), 0,
         1},
        {"frame outside the stream plays but does not move it",
         concat({start, {{100, G, 9000, true, true, false}, {100, S, 102, true, true, true}}}), 0,
         0},
        {"a closed port starts the stream afresh",
         concat({start,
                 {{100, S, 102, true, true, true},
                  {100, G, 7, false, true, false},
                  {100, S, 8, true, true, true}}}),
         0, 0},
        {"a stale stream is taken up by the next frame",
         concat({start, {{2001, G, 9000, true, true, false}, {100, S, 9001, true, true, true}}}), 0,
         0},
        {"a stream continued 2 s ago is not stale",
         concat({start, {{2000, G, 9000, true, true, false}, {100, S, 9001, true, false, false}}}),
         0, 1},
        {"a stale stream is not taken up by a STOP",
         concat({start, {{5000, S, 9000, true, false, false}, {100, S, 102, true, true, true}}}), 0,
         1},
        {"20 at once, then over the budget",
         concat({{{0, G, 1, false, true, false}},
                 burst(19, G, 2, true),
                 burst(5, G, 21, false),
                 {{50, G, 26, true, true, true}, {0, G, 27, true, false, false}}}),
         6, 0},
        {"STOPs cost none of the frames' budget; beyond their own they are not looked at",
         concat({{{0, G, 1, false, true, false}},
                 burst(50, S, 40000, false),
                 burst(19, G, 2, true),
                 burst(1, G, 21, false)}),
         47, 4},
        {"a STOP that lands in the stream needs a refilled STOP budget",
         concat({start,
                 std::vector<Offer>(6, {0, S, 134, true, false, false}),
                 {{0, S, 102, true, false, false}, {500, S, 102, true, true, true}}}),
         3, 4},
        {"a STOP does not start a stream",
         concat({{{0, S, 40000, false, true, false}},
                 {{100, G, 5, false, true, false}, {100, S, 6, true, true, true}}}),
         0, 0},
        {"a clock that goes back refills nothing, then refills from there on",
         concat({{{0, G, 1, false, true, false}},
                 burst(19, G, 2, true),
                 {{-1000, G, 21, true, false, false}, {50, G, 22, true, true, true}}}),
         1, 0},
        {"a second of silence refills the budget",
         concat({{{0, G, 1, false, true, false}},
                 burst(19, G, 2, true),
                 {{1000, G, 21, true, true, true}},
                 burst(19, G, 22, true),
                 burst(1, G, 41, false)}),
         1, 0},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        SenderAdmission sender;
        uint32_t now = 0xFFFFF000;  // the arrival clock wraps on the way
        int k = 0;
        for (const Offer& o : sc.offers) {
            now += uint32_t(o.after);
            RtpHeader h = header(3, o.seq, 0);
            h.payloadType = uint8_t(o.type);
            Admission a = admitDatagram(sender, h, o.open, now);
            EXPECT_EQ(a.accepted, o.accepted) << "offer " << k << " (sequence " << o.seq << ")";
            if (a.accepted) {
                EXPECT_EQ(a.continuesStream, o.continues) << "offer " << k;
            }
            ++k;
        }
        EXPECT_EQ(sender.overBudget, sc.overBudget);
        EXPECT_EQ(sender.outOfStream, sc.outOfStream);
    }
}

// STOPs in a member's name with sequence numbers outside its stream close nothing: the member's
// frames go on playing into the same port, its statistics keep counting, the STOPs are counted
// as dropped. The member's own STOP, after three of its frames were lost, still closes the port.
TEST_F(Audio, SpoofedStopsLeaveTheSendersOutputPlaying) {
    Sender s{5};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> outside(kStreamWindow + 1, 65535);
    std::vector<Samples> frames;
    s.send(PT_PCM, pcmPayload(constant(kFrameSamples, 500)));
    ALport port = audio_output_ports[5];
    ASSERT_NE(port, nullptr);
    int spoofed = 0;
    for (int k = 0; k < 6; ++k) {
        for (int n = 0; n < 5; ++n, ++spoofed) {
            // The spoofer's STOP, between the member's frames.
            deliver(datagram(5, PT_STOP, uint16_t(s.seq - 1 + outside(rng)), s.timestamp, {}));
        }
        frames.push_back(constant(kFrameSamples, int16_t(1000 + k)));
        s.send(PT_PCM, pcmPayload(frames.back()));
        ASSERT_EQ(audio_output_ports[5], port) << "after frame " << k;
    }
    EXPECT_EQ(data[5].received, 6) << "the spoofed STOPs reached the statistics";
    // The first ones are looked at and found outside the stream; the STOPs' own budget keeps
    // the rest from being looked at at all.
    EXPECT_GE(admissions[5].outOfStream, uint32_t(kStopBudgetBurst));
    EXPECT_GT(admissions[5].overBudget, 0u);
    EXPECT_EQ(admissions[5].outOfStream + admissions[5].overBudget, uint32_t(spoofed));
    EXPECT_TRUE(played(5, frames));

    // Once the STOPs' budget has refilled, the member's own STOP after three lost frames closes
    // the port.
    fakeNow += 2000;
    s.seq = uint16_t(s.seq + 3);
    s.send(PT_STOP, {});
    EXPECT_EQ(audio_output_ports[5], nullptr);
}

// A flood of datagrams in one member's name: only the member's budget of them is decoded (and
// counted in its statistics); the other member's frames all play, and nothing waits for the
// flooded member's full port.
TEST_F(Audio, FloodInOneNameCostsOnlyItsBudget) {
    ReferenceGsm encoder;
    const Bytes noise = encoder.encode(speechLike(kFrameSamples, 21));
    Sender talker{1}, flood{2};
    std::vector<Samples> frames;
    constexpr int kRounds = 10, kFloodPerRound = 200;
    for (int r = 0; r < kRounds; ++r) {
        frames.push_back(constant(kFrameSamples, int16_t(2000 + r)));
        talker.send(PT_PCM, pcmPayload(frames.back()));
        for (int n = 0; n < kFloodPerRound; ++n) {
            // The flood's own clock lags more and more: a drift reset would be due every time.
            deliver(datagram(2, PT_GSM, flood.seq++, 1, noise));
        }
    }
    EXPECT_TRUE(played(1, frames));
    EXPECT_EQ(admissions[1].overBudget, 0u);
    EXPECT_EQ(admissions[1].outputFull, 0u);
    // The budget: 20 at once, then 2 for every 100 ms of the arrival clock.
    const uint32_t budget = uint32_t(kBudgetBurst + (kRounds - 1) * kBudgetPerSecond / 10);
    EXPECT_EQ(admissions[2].overBudget, uint32_t(kRounds * kFloodPerRound) - budget);
    EXPECT_EQ(uint32_t(data[2].received), budget - 1) << "the first datagram only opens the row";
    EXPECT_GT(admissions[2].outputFull, 0u);
}

// Frames that come faster than their port plays: the first with its margin of silence fills
// most of the 1600 samples of the queue, the next two wait in the receive path and play, in
// order, once there is room; the three after those are dropped and counted at once.
TEST_F(Audio, FramesAPortCannotTakeWaitThenDrop) {
    Sender s{6};
    for (int k = 0; k < 6; ++k) deliver(s.next(PT_PCM, pcmPayload(constant(800, int16_t(k + 1)))));
    EXPECT_EQ(admissions[6].outputFull, 3u);
    EXPECT_TRUE(waitUntil([] { return !PlayWaitingFrames(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(played(6, {constant(800, 1), constant(800, 2), constant(800, 3)}));
    CloseOutPort(6);
    Samples heard = fileSamples(speakerPath(6));
    for (int16_t dropped : {4, 5, 6}) EXPECT_EQ(countOf(heard, dropped), 0u) << dropped;
}

// One run of the receive work takes a batch of control messages and datagrams, so that neither
// a busy control channel nor a flood keeps the other waiting: with 40 member announcements from
// the engine and 40 datagrams of member 1 (from its address) waiting, a run handles 32 of each,
// the next run the rest, and a run with nothing ready says so.
TEST_F(Audio, ReceiveWorkTakesABatchOfEach) {
    int engine[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, engine), 0);
    ZefApp app;
    app.engineSocket = engine[0];
    app.dataSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(app.dataSocket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t length = sizeof to;
    getsockname(app.dataSocket, reinterpret_cast<sockaddr*>(&to), &length);

    constexpr int kEach = 40;
    for (int k = 0; k < kEach; ++k) {
        MemberRecord m;
        m.handle = uint8_t(k == 0 ? 1 : 2 + k % 18);
        m.hostAddress = htonl(INADDR_LOOPBACK);
        ControlHeader h;
        h.tag = TAG_ADD_MEMBER;
        auto record = packMember(m);
        sendControlMessage(engine[1], h, record.data(), int(record.size()));
    }
    int member = socket(AF_INET, SOCK_DGRAM, 0);
    for (int k = 0; k < kEach; ++k) {
        // A type without a decoder: it only meets the sender's budget and statistics.
        Bytes d = datagram(1, 20, uint16_t(k), 0, {});
        sendto(member, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The budget counts what was taken in: 20 at once pass, the rest are over it.
    EXPECT_TRUE(receiveBatch(&app, 100));
    EXPECT_EQ(app.numMembers, kReceiveBatch);
    EXPECT_EQ(admissions[1].overBudget, uint32_t(kReceiveBatch - kBudgetBurst));
    EXPECT_TRUE(receiveBatch(&app, 100));
    EXPECT_EQ(app.numMembers, kEach);
    EXPECT_EQ(admissions[1].overBudget, uint32_t(kEach - kBudgetBurst));
    EXPECT_FALSE(receiveBatch(&app, 100));
    close(member);
    close(app.dataSocket);
    close(engine[0]);
    close(engine[1]);
}

TEST_F(Audio, DroppedTextHasOneRowPerSenderSeen) {
    admissions[2].known = true;
    admissions[2].overBudget = 1980;
    admissions[2].outputFull = 3;
    admissions[7].outOfStream = 12;  // only STOPs from outside the stream came
    EXPECT_EQ(droppedText(),
              "User\tover budget\tout of stream\toutput full\n"
              "2\t1980\t0\t3\n"
              "7\t0\t12\t0\n");
}

}  // namespace
