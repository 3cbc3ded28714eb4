// Reception statistics: reference, lost, late, drift resets, percentages and the text.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

// =============================================================================================
// Reception statistics

TEST_F(Audio, FirstDatagramAfterInitIsOnlyTheReference) {
    init(header(9, 1000, 7000));
    EXPECT_EQ(data[9].marker, kStatMarker);
    EXPECT_EQ(data[9].startTime, int32_t(fakeNow));
    EXPECT_EQ(data[9].lastArrival, int32_t(fakeNow));
    fakeNow += 5000;  // late, lower sequence number, far behind its timestamp: none of it counts
    EXPECT_EQ(frame(header(9, 990, 7000)), 1);
    EXPECT_EQ(data[9].received, 1);
    EXPECT_EQ(data[9].lost, 0);
    EXPECT_EQ(data[9].late, 0);
    EXPECT_EQ(data[9].refSequence, 990);
    EXPECT_EQ(data[9].lastArrival, int32_t(fakeNow));
    EXPECT_EQ(audio_output_ports[9], nullptr) << "drift was evaluated";
}

// A sequence number 1 to 99 below the reference counts as lost, each time it arrives; the
// reference is the first datagram counted and does not move.
TEST_F(Audio, LostCountsNumbersJustBelowTheReference) {
    struct Case {
        uint16_t reference;
        std::vector<uint16_t> arrivals;
        int lost;
    };
    const Case cases[] = {
        {1000, {999}, 1}, {1000, {950}, 1},        {1000, {901}, 1},
        {1000, {900}, 0}, {1000, {1001}, 0},       {1000, {1000}, 0},
        {1000, {0}, 0},   {1000, {1010, 1005}, 0}, {1000, {1010, 999, 999}, 2},
        {50, {65500}, 0}, {0, {65535}, 0},         {65535, {65436, 65435}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reference " + std::to_string(c.reference) + " then " +
                     testing::PrintToString(c.arrivals));
        uint32_t ts = 7000;
        init(header(9, 1, ts));
        fakeNow += 100, ts += 100;
        frame(header(9, c.reference, ts));
        int zeros = 0;
        for (uint16_t seq : c.arrivals) {
            fakeNow += 100, ts += 100;
            zeros += frame(header(9, seq, ts)) == 0;
        }
        EXPECT_EQ(data[9].lost, c.lost);
        EXPECT_EQ(zeros, c.lost) << "frame returns 0 exactly for a lost datagram";
        EXPECT_EQ(data[9].received, int(c.arrivals.size()) + 1);
        EXPECT_EQ(data[9].refSequence, c.reference);
    }
}

// An arrival more than 130 ms after the previous evaluated one is late; the clock may wrap.
TEST_F(Audio, LateCountsGapsAbove130ms) {
    struct Case {
        uint32_t start;
        std::vector<uint32_t> gaps;
        int late;
    };
    const Case cases[] = {
        {1'000'000, {130}, 0},  {1'000'000, {131}, 1},           {1'000'000, {0}, 0},
        {1'000'000, {5000}, 1}, {1'000'000, {120, 120, 120}, 0}, {1'000'000, {131, 10, 131}, 2},
        {0xFFFFFFC0, {130}, 0}, {0xFFFFFFC0, {131}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " gaps " +
                     testing::PrintToString(c.gaps));
        fakeNow = c.start;
        uint32_t ts = 7000;
        init(header(9, 100, ts));
        fakeNow += 100, ts += 100;
        frame(header(9, 101, ts));
        for (uint32_t gap : c.gaps) {
            fakeNow += gap, ts += gap;  // the sender's clock keeps pace: no drift
            frame(header(9, 102, ts));
        }
        EXPECT_EQ(data[9].late, c.late);
        EXPECT_EQ(data[9].lastArrival, int32_t(fakeNow));
        EXPECT_EQ(audio_output_ports[9], nullptr);
    }
}

// Arrivals lagging the sender's clock by more than a second since init reset the sender's port,
// every one of them. Both sides are differences modulo 2^32 compared unsigned: clocks may wrap,
// and an arrival clock that reads earlier than at init (here 500 ms ahead of the sender's
// timestamps, so before the start) wraps to a huge elapsed time and resets as well. The reset
// shows here as the port being (re)opened after the test closed it: frame is called without an
// open port so that each reset is seen on its own.
TEST_F(Audio, DriftOverOneSecondResetsThePortEveryTime) {
    struct Case {
        uint32_t start, startTimestamp;
        int32_t lag;
        bool reset;
    };
    const Case cases[] = {
        {1'000'000, 7000, 0, false},          {1'000'000, 7000, 1000, false},
        {1'000'000, 7000, 1001, true},        {1'000'000, 7000, 1200, true},
        {1'000'000, 7000, -50, false},        {1'000'000, 7000, -500, true},
        {0xFFFFFF00, 0xFFFFFFA0, 1200, true}, {0xFFFFFF00, 0xFFFFFFA0, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lag " + std::to_string(c.lag) + " from " + std::to_string(c.start));
        fakeNow = c.start;
        init(header(9, 100, c.startTimestamp));
        fakeNow = c.start + 100;
        frame(header(9, 101, c.startTimestamp + 100));
        for (uint32_t k = 2; k < 5; ++k) {
            fakeNow = c.start + 100 * k + uint32_t(c.lag);
            frame(header(9, uint16_t(100 + k), c.startTimestamp + 100 * k));
            EXPECT_EQ(audio_output_ports[9] != nullptr, c.reset) << "datagram " << k;
            if (audio_output_ports[9]) CloseOutPort(9);
        }
        EXPECT_EQ(data[9].startTime, int32_t(c.start)) << "a reset keeps the start values";
        EXPECT_EQ(data[9].startTimestamp, int32_t(c.startTimestamp));
    }
}

TEST(Statistics, PercentagesTruncate) {
    struct Case {
        int32_t received, lost, late;
        int lostPercent, latePercent;
    };
    const Case cases[] = {
        {200, 3, 7, 1, 3},   {0, 0, 0, 0, 0},   {3, 1, 2, 33, 66},
        {1, 1, 1, 100, 100}, {7, 0, 7, 0, 100}, {1000000, 999999, 1, 99, 0},
    };
    auto saved = data;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.received << " received " << c.lost << " lost " << c.late << " late");
        data[5].received = c.received;
        data[5].lost = c.lost;
        data[5].late = c.late;
        EXPECT_EQ(getPercentLost(5), c.lostPercent);
        EXPECT_EQ(getPercentLate(5), c.latePercent);
    }
    data = saved;
}

TEST_F(Audio, ResetClearsOnlyTheCounts) {
    fakeNow = 2'000'000;
    init(header(6, 1000, 7000));
    init(header(2, 500, 9000));
    fakeNow += 100;
    frame(header(6, 1000, 7100));
    fakeNow += 300;
    frame(header(6, 999, 7400));
    frame(header(2, 500, 9000));
    ASSERT_EQ(data[6].received, 2);
    ASSERT_EQ(data[6].lost, 1);
    ASSERT_EQ(data[6].late, 1);
    const UserEntry before = data[6];
    const UserEntry other = data[2];

    reset(6);
    EXPECT_EQ(data[6].received, 0);
    EXPECT_EQ(data[6].lost, 0);
    EXPECT_EQ(data[6].late, 0);
    EXPECT_EQ(data[6].marker, kStatMarker);
    EXPECT_EQ(data[6].startTime, before.startTime);
    EXPECT_EQ(data[6].startTimestamp, before.startTimestamp);
    EXPECT_EQ(data[6].lastArrival, before.lastArrival);
    EXPECT_EQ(data[6].refSequence, before.refSequence);
    EXPECT_EQ(std::memcmp(&data[2], &other, sizeof other), 0) << "another entry changed";

    fakeNow += 100;  // the next datagram is the new reference
    frame(header(6, 2000, 7500));
    EXPECT_EQ(data[6].received, 1);
    EXPECT_EQ(data[6].refSequence, 2000);
    fakeNow += 100;
    frame(header(6, 1999, 7600));
    EXPECT_EQ(data[6].lost, 1);
}

std::string statisticsText(const std::string& rows) {
    return std::string(27, ' ') + "STATISTICS\n" + std::string(51, '_') +
           "\nUser\treceived\tlost\tlost %\tlate\tlate %\n" + std::string(50, '_') + "\n" + rows +
           std::string(50, '_');
}

TEST_F(Audio, StatisticsTextWithoutEntriesIsHeaderAndFooter) {
    data[3].received = 12;  // counts without the marker are never shown
    EXPECT_EQ(statGetInfo(), statisticsText(""));
}

TEST_F(Audio, StatisticsTextHasOneRowPerInitialisedEntry) {
    init(header(19, 1, 1));
    init(header(1, 1, 1));
    init(header(4, 1, 1));
    data[1].received = 200, data[1].lost = 3, data[1].late = 7;
    data[19].received = 3, data[19].lost = 1, data[19].late = 2;
    data[7].received = 5;
    data[7].marker = 36;
    EXPECT_EQ(statGetInfo(), statisticsText("1\t200\t3\t1\t7\t3\n"
                                            "4\t0\t0\t0\t0\t0\n"
                                            "19\t3\t1\t33\t2\t66\n"));
}

}  // namespace
