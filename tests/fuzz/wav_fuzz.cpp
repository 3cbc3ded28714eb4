// Fuzz harness of the WAV files: the reader on any bytes, and the appender on an existing file
// of those bytes. The reader either refuses or gives a possible format with whole sample frames;
// the appender either refuses and leaves the file as it was, or continues it so that afterwards
// the file reads back as 16-bit mono 8000 Hz with the kept samples, then the appended ones, and
// a header that agrees with the file's length (never grown to what a header claimed).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/wav.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string path;

std::vector<uint8_t> contents() {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    path = "/dev/shm/wav_fuzz." + std::to_string(getpid()) + ".wav";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::vector<uint8_t> input(bytes, bytes + size);

    WavData wav = parseWav(input, "input");
    if (wav.error.empty()) {
        check(wav.channels >= 1 && wav.channels <= 32);
        check(wav.rate >= 1000 && wav.rate <= 384000);
        check(wav.samples.size() % std::size_t(wav.channels) == 0);
        check(wav.samples.size() * 2 <= size);
    } else {
        check(wav.samples.empty());
    }

    if (auto data = continuableWav(input, size, 8000)) {
        check(*data % 2 == 0);
        check(kWavHeaderBytes + *data <= size);
    }

    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        check(f != nullptr);
        check(std::fwrite(bytes, 1, size, f) == size);
        std::fclose(f);
    }
    const auto kept = continuableWav(input, size, 8000);
    bool opened = false;
    {
        WavAppender appender(path, 8000);
        opened = appender.ok();
        check(opened == (size == 0 || kept.has_value()));
        if (opened) {
            std::vector<int16_t> tail(100, 0x1234);
            appender.append(tail.data(), tail.size());
        }
    }
    const std::vector<uint8_t> after = contents();
    if (!opened) {
        check(after == input);
    } else {
        const std::size_t keptBytes = size == 0 ? 0 : *kept;
        WavData back = readWav(path);
        check(back.error.empty());
        check(back.rate == 8000 && back.channels == 1);
        check(back.samples.size() == keptBytes / 2 + 100);
        check(after.size() == kWavHeaderBytes + keptBytes + 200);
        for (std::size_t i = 0; i < keptBytes; ++i)
            check(after[kWavHeaderBytes + i] == input[kWavHeaderBytes + i]);
        for (std::size_t i = keptBytes / 2; i < back.samples.size(); ++i)
            check(back.samples[i] == 0x1234);
    }
    unlink(path.c_str());
    return 0;
}
