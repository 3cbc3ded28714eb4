// The receive path: a sender's port life cycle, foreign and unplayable datagrams, drift resets.
#include <gtest/gtest.h>

#include "tests/audio_fixture.h"

namespace {

using namespace audio_fixture;

// =============================================================================================
// Receive path

TEST_F(Audio, FirstDatagramOpensTheSendersPortAndStopClosesIt) {
    Sender s{3};
    ReferenceGsm encoder;
    Bytes gsmFrame = encoder.encode(speechLike(kFrameSamples, 6));

    s.send(PT_GSM, gsmFrame);
    ASSERT_NE(audio_output_ports[3], nullptr);
    EXPECT_NE(conf[3], nullptr);
    EXPECT_TRUE(fs::exists(speakerPath(3)));
    EXPECT_EQ(data[3].marker, kStatMarker);
    EXPECT_EQ(data[3].received, 0);
    EXPECT_EQ(data[3].lost, 0);
    EXPECT_EQ(data[3].late, 0);
    EXPECT_EQ(data[3].refSequence, 1000);
    EXPECT_EQ(data[3].startTimestamp, 50000);
    EXPECT_EQ(speakerFiles(), std::vector<std::string>{"speaker3.wav"});
    for (int i = 0; i < kOutputSlots; ++i)
        if (i != 3) {
            EXPECT_EQ(audio_output_ports[std::size_t(i)], nullptr) << "slot " << i;
        }

    s.send(PT_GSM, gsmFrame);
    EXPECT_EQ(data[3].received, 1);

    s.send(PT_STOP, {});
    EXPECT_EQ(audio_output_ports[3], nullptr);
    EXPECT_EQ(conf[3], nullptr);
    EXPECT_EQ(data[3].received, 2) << "PT_STOP is counted while the port is open";

    s.send(PT_GSM, gsmFrame);
    ASSERT_NE(audio_output_ports[3], nullptr);
    EXPECT_EQ(data[3].received, 0) << "statistics initialised afresh";
    EXPECT_EQ(data[3].refSequence, 1003);
    EXPECT_EQ(data[3].startTimestamp, 50300);

    s.send(PT_STOP, {});
    EXPECT_EQ(audio_output_ports[3], nullptr);
    s.send(PT_STOP, {});  // a second STOP finds no port: only the statistics start again
    EXPECT_EQ(audio_output_ports[3], nullptr);
    EXPECT_EQ(data[3].received, 0);
    EXPECT_EQ(data[3].refSequence, 1005);
}

// Datagrams that never reach any table: a version other than 2, a source outside 0..19. Sender
// 3 has an open port and one counted datagram; neither an audio frame nor a STOP of these
// changes anything.
TEST_F(Audio, ForeignDatagramsChangeNothing) {
    struct Case {
        const char* name;
        uint8_t first;
        uint32_t ssrc;
    };
    const Case cases[] = {
        {"version 1", 0x40, 3},          {"version 0", 0x00, 3},
        {"version 3", 0xC0, 3},          {"source 20", 0x80, 20},
        {"source -1", 0x80, 0xFFFFFFFF}, {"source 259 (low byte 3)", 0x80, 259},
        {"source 99", 0x80, 99},
    };
    Sender s{3};
    Bytes pcm = pcmPayload(constant(kFrameSamples, 1000));
    s.send(PT_PCM, pcm);
    s.send(PT_PCM, pcm);
    ALport port3 = audio_output_ports[3];
    ASSERT_NE(port3, nullptr);
    const auto statistics = data;
    AdpcmState states[100];
    std::copy(std::begin(adpcmstates), std::end(adpcmstates), std::begin(states));

    Bytes adpcm(kAdpcmPayload, 0x37);
    adpcm[2] = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int type : {int(PT_ADPCM), int(PT_STOP)}) {
            fakeNow += 5000;  // would be late and drifting if it were counted
            deliver(datagram(c.ssrc, type, 990, 1, type == PT_STOP ? Bytes{} : adpcm, c.first));
            EXPECT_TRUE(sameEntries(data, statistics)) << "type " << type;
            EXPECT_EQ(audio_output_ports[3], port3) << "type " << type;
            for (int i = 0; i < kOutputSlots; ++i)
                if (i != 3) {
                    EXPECT_EQ(audio_output_ports[std::size_t(i)], nullptr) << "slot " << i;
                }
            for (int i = 0; i < 100; ++i)
                EXPECT_TRUE(adpcmstates[i].prevValue == states[i].prevValue &&
                            adpcmstates[i].stepIndex == states[i].stepIndex)
                    << "ADPCM state " << i;
            EXPECT_EQ(speakerFiles(), std::vector<std::string>{"speaker3.wav"});
        }
    }
}

// Datagrams whose statistics count but that play nothing: a payload shorter than its type
// needs (the datagram buffer ends with it, so reading past it shows in the sanitizer build), an
// ADPCM step index above 88, a type without a decoder. From a new sender: statistics start,
// no port opens. From a sender whose port is open: counted, and the file afterwards holds only
// the one valid frame played before.
TEST_F(Audio, UnplayableDatagramsOpenNoPortAndPlayNothing) {
    ReferenceGsm encoder;
    const Samples speech = speechLike(kFrameSamples, 8);
    const Bytes gsmFrame = encoder.encode(speech);
    AdpcmState coded;
    Bytes adpcmFrame = adpcmCode(speech, coded);
    adpcmFrame.insert(adpcmFrame.begin(), {0x10, 0x00, 30});
    const Bytes pcmFrame = pcmPayload(speech);
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto stepIndex = [&](uint8_t index) {
        Bytes b = adpcmFrame;
        b[2] = index;
        return b;
    };
    struct Case {
        const char* name;
        int type;
        Bytes payload;
    };
    const Case cases[] = {
        {"GSM of 164 bytes", PT_GSM, cut(gsmFrame, 164)},
        {"GSM without payload", PT_GSM, {}},
        {"ADPCM of 402 bytes", PT_ADPCM, cut(adpcmFrame, 402)},
        {"ADPCM of 2 bytes", PT_ADPCM, cut(adpcmFrame, 2)},
        {"PCM of 1599 bytes", PT_PCM, cut(pcmFrame, 1599)},
        {"ADPCM step index 89", PT_ADPCM, stepIndex(89)},
        {"ADPCM step index 255", PT_ADPCM, stepIndex(255)},
        {"type 20", 20, pcmFrame},
        {"type 12", 12, pcmFrame},
        {"type 16", 16, pcmFrame},
    };
    uint32_t source = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender fresh{source};
        fresh.send(c.type, c.payload);
        EXPECT_EQ(data[source].marker, kStatMarker);
        EXPECT_EQ(data[source].received, 0);
        EXPECT_EQ(audio_output_ports[source], nullptr);
        EXPECT_FALSE(fs::exists(speakerPath(int(source))));
        ++source;

        Sender open{source};
        open.send(PT_PCM, pcmPayload(constant(kFrameSamples, 1000)));
        ASSERT_NE(audio_output_ports[source], nullptr);
        open.send(c.type, c.payload);
        EXPECT_EQ(data[source].received, 1);
        // The valid frame and whatever would be queued behind it have played after 300 ms; the
        // file is read once the port is closed.
        const std::string path = speakerPath(int(source));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CloseOutPort(int(source));
        Samples s = fileSamples(path);
        EXPECT_EQ(countOf(s, 1000), 800u);
        EXPECT_EQ(s.size() - countOf(s, 0), 800u) << "something else was played";
        ++source;
    }
}

// Each payload type plays its frame into the sender's file exactly as decoded: PCM as sent,
// ADPCM from the state in the payload, GSM as a decoder of the sender's own hears it.
TEST_F(Audio, PayloadsPlayTheirDecodedFrames) {
    const Samples speech = speechLike(2 * kFrameSamples, 9);
    const Samples first = slice(speech, 0, kFrameSamples);
    const Samples second = slice(speech, kFrameSamples, kFrameSamples);

    ReferenceGsm gsmSender, gsmReceiver;
    Bytes gsm1 = gsmSender.encode(first), gsm2 = gsmSender.encode(second);
    Samples gsmHeard1 = gsmReceiver.decode(gsm1), gsmHeard2 = gsmReceiver.decode(gsm2);

    AdpcmState sendState{-1234, 50};  // an ongoing stream, not the start state
    Bytes adpcm1(kAdpcmPayload), adpcm2(kAdpcmPayload);
    EncodeADPCM(first.data(), adpcm1.data(), sendState);
    EncodeADPCM(second.data(), adpcm2.data(), sendState);
    AdpcmState receiveState{-1234, 50};
    Samples adpcmHeard1 = adpcmDecode(Bytes(adpcm1.begin() + 3, adpcm1.end()), 800, receiveState);
    Samples adpcmHeard2 = adpcmDecode(Bytes(adpcm2.begin() + 3, adpcm2.end()), 800, receiveState);

    struct Case {
        const char* name;
        int type;
        Bytes payload1, payload2;
        Samples heard1, heard2;
    };
    const Case cases[] = {
        {"PCM", PT_PCM, pcmPayload(first), pcmPayload(second), first, second},
        {"ADPCM", PT_ADPCM, adpcm1, adpcm2, adpcmHeard1, adpcmHeard2},
        {"GSM", PT_GSM, gsm1, gsm2, gsmHeard1, gsmHeard2},
    };
    uint32_t source = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s{source};
        s.send(c.type, c.payload1);
        s.send(c.type, c.payload2);
        EXPECT_TRUE(played(int(source), {c.heard1, c.heard2}));
        ++source;
    }
}

// Every ADPCM datagram carries its own starting state: two frames decoded in reverse order
// sound the same as in order.
TEST_F(Audio, AdpcmFramesDecodeOnTheirOwn) {
    const Samples speech = speechLike(2 * kFrameSamples, 10);
    Bytes a(kAdpcmPayload), b(kAdpcmPayload);
    EncodeADPCM(speech.data(), a.data(), adpcmsendstate);
    EncodeADPCM(speech.data() + kFrameSamples, b.data(), adpcmsendstate);
    Bytes codes(a.begin() + 3, a.end());
    codes.insert(codes.end(), b.begin() + 3, b.end());
    AdpcmState inOrder;
    Samples heard = adpcmDecode(codes, 2 * kFrameSamples, inOrder);

    Sender s{4};
    s.send(PT_ADPCM, b);
    s.send(PT_ADPCM, a);
    EXPECT_TRUE(played(4, {slice(heard, kFrameSamples, kFrameSamples), slice(heard, 0, 800)}));
}

// Two senders talking at once: each one's GSM frames are heard as a decoder that saw only that
// sender's frames hears them.
TEST_F(Audio, EachSenderHasItsOwnGsmDecoder) {
    const Samples voice1 = speechLike(3 * kFrameSamples, 11);
    const Samples voice2 = speechLike(3 * kFrameSamples, 12);
    ReferenceGsm encoder1, encoder2, decoder1, decoder2;
    Sender s1{1}, s2{2};
    std::vector<Samples> heard1, heard2;
    for (int f = 0; f < 3; ++f) {
        Bytes p1 = encoder1.encode(slice(voice1, std::size_t(f) * kFrameSamples, kFrameSamples));
        Bytes p2 = encoder2.encode(slice(voice2, std::size_t(f) * kFrameSamples, kFrameSamples));
        heard1.push_back(decoder1.decode(p1));
        heard2.push_back(decoder2.decode(p2));
        s1.send(PT_GSM, p1);
        s2.send(PT_GSM, p2);
    }
    EXPECT_TRUE(played(1, heard1));
    EXPECT_TRUE(played(2, heard2));
}

// A GSM block without its signature is rejected by the decoder and plays as silence; the other
// blocks play, the port opens as usual.
TEST_F(Audio, RejectedGsmBlockPlaysSilence) {
    ReferenceGsm encoder, decoder;
    Bytes payload = encoder.encode(speechLike(kFrameSamples, 13));
    payload[2 * kGsmFrameBytes] &= 0x0F;
    Samples heard = decoder.decode(payload);
    ASSERT_EQ(slice(heard, 320, 160), Samples(160, 0));
    ASSERT_NE(slice(heard, 0, 320), Samples(320, 0));

    Sender s{8};
    s.send(PT_GSM, payload);
    ASSERT_NE(audio_output_ports[8], nullptr);
    EXPECT_TRUE(played(8, {heard}));
}

// A port that cannot be opened (its file is a folder here) is never written; nothing is
// printed, and each datagram tries again until one succeeds.
TEST_F(Audio, PortThatFailsToOpenIsRetriedWithTheNextDatagram) {
    fs::create_directory(speakerPath(7));
    Sender s{7};
    Bytes pcm = pcmPayload(constant(kFrameSamples, 1500));
    std::string said = capturedStderrOf([&] {
        s.send(PT_PCM, pcm);
        s.send(PT_PCM, pcm);
    });
    EXPECT_EQ(said, "");
    EXPECT_EQ(audio_output_ports[7], nullptr);
    EXPECT_EQ(conf[7], nullptr);
    EXPECT_EQ(data[7].marker, kStatMarker);
    EXPECT_EQ(data[7].refSequence, 1001) << "the second datagram initialises again";

    fs::remove(speakerPath(7));
    s.send(PT_PCM, pcm);
    EXPECT_NE(audio_output_ports[7], nullptr);
    EXPECT_TRUE(played(7, {constant(kFrameSamples, 1500)}));
}

// A drift reset empties the sender's queue before the datagram's own frame is written: frames
// queued when a lagging datagram arrives never play in full, the last one does. Without the lag
// every frame plays whole; so does every frame when the lagging datagrams do not continue the
// sender's stream (their sequence numbers jump far ahead): they play, but reset nothing.
TEST_F(Audio, DriftResetDropsTheQueuedFrames) {
    struct Case {
        const char* name;
        uint32_t lag;
        uint16_t jump;
        bool cut;
    };
    const Case cases[] = {{"on time", 0, 0, false},
                          {"1.2 s behind", 1200, 0, true},
                          {"1.2 s behind, out of the stream", 1200, 1000, false}};
    uint32_t source = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sender s{source};
        for (int k = 0; k < 6; ++k) {
            if (k == 2) s.seq = uint16_t(s.seq + c.jump);
            Bytes d = s.next(PT_PCM, pcmPayload(constant(kFrameSamples, int16_t(1000 * (k + 1)))));
            if (k == 2) fakeNow += c.lag;  // from here on every arrival lags
            if (c.cut) {
                // As soon as the port can take the frame: a frame is still queued when the next,
                // lagging one arrives.
                ALport port = audio_output_ports[source];
                if (port)
                    waitUntil([&] { return ALgetfillable(port) >= kFrameSamples; },
                              std::chrono::seconds(5));
                deliver(d);
            } else {
                deliverInTime(d);
            }
        }
        const std::string path = speakerPath(int(source));
        EXPECT_TRUE(waitUntil([&] { return countOf(fileSamples(path), 6000) == 800; },
                              std::chrono::seconds(5)));
        CloseOutPort(int(source));
        Samples heard = fileSamples(path);
        EXPECT_EQ(countOf(heard, 6000), 800u);
        for (int k = 1; k < 5; ++k) {
            std::size_t n = countOf(heard, int16_t(1000 * (k + 1)));
            if (c.cut)
                EXPECT_LT(n, 800u) << "frame " << k << " played in full";
            else
                EXPECT_EQ(n, 800u) << "frame " << k;
        }
        ++source;
    }
}

}  // namespace
