// Codec cost per 800-sample frame (100 ms of audio): IMA ADPCM coding and decoding, GSM encoding
// and decoding of the five 160-sample blocks, and the PCM payload conversion both ways. Each
// iteration is one frame, so the reported time is nanoseconds per frame. Beside them, the cost of
// sealing a frame's datagram and of opening one in a sealed session, per payload size (GSM,
// ADPCM, PCM).
#include <benchmark/benchmark.h>
#include <gsm/gsm.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/AL_procs.h"
#include "audio/Plugin_procs.h"
#include "audio/adpcm.h"
#include "lib/rtp.h"
#include "lib/seal.h"
#include "lib/wire.h"

namespace {

// A frame of something like voiced speech: a 150 Hz pitch with a few harmonics and a little
// noise, so that the codecs do the work they do on a voice.
std::vector<int16_t> voiceFrame() {
    std::vector<int16_t> s(kFrameSamples);
    uint32_t noise = 12345;
    for (std::size_t k = 0; k < s.size(); ++k) {
        double t = double(k) / 8000;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 150 * h * t) / h;
        noise = noise * 1103515245 + 12345;
        s[k] = int16_t(5000 * v + int(noise >> 16) % 200 - 100);
    }
    return s;
}

void BM_AdpcmCode(benchmark::State& state) {
    std::vector<int16_t> frame = voiceFrame();
    uint8_t codes[kFrameSamples / 2];
    AdpcmState s;
    for (auto _ : state) {
        adpcm_coder(frame.data(), codes, kFrameSamples, s);
        benchmark::DoNotOptimize(codes);
    }
    state.SetItemsProcessed(state.iterations() * kFrameSamples);
}
BENCHMARK(BM_AdpcmCode);

void BM_AdpcmDecode(benchmark::State& state) {
    std::vector<int16_t> frame = voiceFrame();
    uint8_t codes[kFrameSamples / 2];
    AdpcmState coded;
    adpcm_coder(frame.data(), codes, kFrameSamples, coded);
    std::vector<int16_t> out(kFrameSamples);
    for (auto _ : state) {
        AdpcmState s;  // as the receive path does: every frame from the state it carries
        adpcm_decoder(codes, out.data(), kFrameSamples, s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrameSamples);
}
BENCHMARK(BM_AdpcmDecode);

void BM_GsmEncode(benchmark::State& state) {
    gsm_init();
    std::vector<int16_t> frame = voiceFrame();
    uint8_t payload[kGsmPayload];
    for (auto _ : state) {
        EncodeGSM(frame.data(), payload);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations() * kFrameSamples);
    gsm_close();
}
BENCHMARK(BM_GsmEncode);

void BM_GsmDecode(benchmark::State& state) {
    gsm_init();
    std::vector<int16_t> frame = voiceFrame();
    uint8_t payload[kGsmPayload];
    EncodeGSM(frame.data(), payload);
    gsm_close();
    gsm decoder = gsm_create();
    std::vector<int16_t> out(kFrameSamples);
    for (auto _ : state) {
        for (int k = 0; k < 5; ++k)
            gsm_decode(decoder, payload + kGsmFrameBytes * k, out.data() + kGsmBlockSamples * k);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrameSamples);
    gsm_destroy(decoder);
}
BENCHMARK(BM_GsmDecode);

void BM_PcmEncode(benchmark::State& state) {
    std::vector<int16_t> frame = voiceFrame();
    uint8_t payload[kPcmPayload];
    for (auto _ : state) {
        EncodePCM(frame.data(), payload);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations() * kFrameSamples);
}
BENCHMARK(BM_PcmEncode);

// The receive path's conversion of a PCM payload to samples (its decoder writes straight to the
// sender's port, so the conversion is measured on its own).
void BM_PcmDecode(benchmark::State& state) {
    std::vector<int16_t> frame = voiceFrame();
    uint8_t payload[kPcmPayload];
    EncodePCM(frame.data(), payload);
    std::vector<int16_t> out(kFrameSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            payload);  // a new datagram each time, as far as the compiler knows
        for (int k = 0; k < kFrameSamples; ++k)
            out[std::size_t(k)] = int16_t(get16(payload + 2 * k));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrameSamples);
}
BENCHMARK(BM_PcmDecode);

constexpr uint32_t kSender = 0x0200a8c0;  // the sending host's address, sealed with the header

// Sealing one datagram (done once per frame: the same datagram goes to every member).
void BM_SealDatagram(benchmark::State& state) {
    seal::Key key;
    key.bytes.fill(1);
    std::vector<uint8_t> header(kRtpHeaderSize, 0x80), payload(std::size_t(state.range(0)), 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(seal::sealDatagram(key, header, payload, kSender));
}
BENCHMARK(BM_SealDatagram)->Arg(kGsmPayload)->Arg(kAdpcmPayload)->Arg(kPcmPayload);

// Opening one received datagram (done for every datagram from every member).
void BM_OpenDatagram(benchmark::State& state) {
    seal::Key key;
    key.bytes.fill(1);
    std::vector<uint8_t> header(kRtpHeaderSize, 0x80), payload(std::size_t(state.range(0)), 7);
    const std::vector<uint8_t> sealed = seal::sealDatagram(key, header, payload, kSender);
    for (auto _ : state)
        benchmark::DoNotOptimize(seal::openDatagram(key, sealed, kRtpHeaderSize, kSender));
}
BENCHMARK(BM_OpenDatagram)->Arg(kGsmPayload)->Arg(kAdpcmPayload)->Arg(kPcmPayload);

}  // namespace
