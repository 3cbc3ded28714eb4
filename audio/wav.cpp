// WAV files of 16-bit PCM.
#include "audio/wav.h"

#include <cstring>

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr long kMaxWavBytes = 256L << 20;

void le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t rd16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void header(uint8_t* h, int rate, int channels, uint32_t dataBytes) {
    std::memcpy(h, "RIFF", 4);
    le32(h + 4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    le32(h + 16, 16);
    le16(h + 20, 1);  // PCM
    le16(h + 22, uint16_t(channels));
    le32(h + 24, uint32_t(rate));
    le32(h + 28, uint32_t(rate * channels * 2));
    le16(h + 32, uint16_t(channels * 2));
    le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    le32(h + 40, dataBytes);
}

}  // namespace

WavData readWav(const std::string& path) {
    WavData wav;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        wav.error = "cannot open " + path;
        return wav;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && long(bytes.size()) < kMaxWavBytes)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    if (bytes.size() < 12 || std::memcmp(&bytes[0], "RIFF", 4) ||
        std::memcmp(&bytes[8], "WAVE", 4)) {
        wav.error = path + " is not a WAV file";
        return wav;
    }
    bool haveFormat = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = rd32(&bytes[at + 4]);
        std::size_t body = at + 8;
        std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
        if (!std::memcmp(&bytes[at], "fmt ", 4) && avail >= 16) {
            if (rd16(&bytes[body]) != 1 || rd16(&bytes[body + 14]) != 16) {
                wav.error = path + " is not 16-bit PCM";
                return wav;
            }
            wav.channels = rd16(&bytes[body + 2]);
            wav.rate = int(rd32(&bytes[body + 4]));
            haveFormat = true;
        } else if (!std::memcmp(&bytes[at], "data", 4) && haveFormat) {
            wav.samples.resize(avail / 2);
            for (std::size_t i = 0; i < wav.samples.size(); ++i)
                wav.samples[i] = int16_t(rd16(&bytes[body + 2 * i]));
            return wav;
        }
        at = body + size + (size & 1);
        if (at < body) break;  // size wrapped around
    }
    wav.error = path + " has no audio data";
    return wav;
}

bool writeWav(const std::string& path, int rate, int channels,
              const std::vector<int16_t>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint8_t h[kHeaderBytes];
    header(h, rate, channels, uint32_t(samples.size() * 2));
    std::vector<uint8_t> body(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) le16(&body[2 * i], uint16_t(samples[i]));
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
              std::fwrite(body.data(), 1, body.size(), f) == body.size();
    return std::fclose(f) == 0 && ok;
}

WavAppender::WavAppender(const std::string& path, int rate) {
    file_ = std::fopen(path.c_str(), "r+b");
    uint8_t h[kHeaderBytes];
    if (file_ && std::fread(h, 1, sizeof h, file_) == sizeof h && !std::memcmp(h, "RIFF", 4) &&
        !std::memcmp(h + 36, "data", 4)) {
        dataBytes_ = rd32(h + 40);
        std::fseek(file_, long(kHeaderBytes + dataBytes_), SEEK_SET);
        return;
    }
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "w+b");
    if (!file_) return;
    header(h, rate, 1, 0);
    std::fwrite(h, 1, sizeof h, file_);
    std::fflush(file_);
}

WavAppender::~WavAppender() {
    if (!file_) return;
    sync();
    std::fclose(file_);
}

void WavAppender::append(const int16_t* samples, std::size_t n) {
    if (!file_ || n == 0) return;
    std::vector<uint8_t> body(n * 2);
    for (std::size_t i = 0; i < n; ++i) le16(&body[2 * i], uint16_t(samples[i]));
    std::fwrite(body.data(), 1, body.size(), file_);
    dataBytes_ += uint32_t(body.size());
}

void WavAppender::sync() {
    if (!file_) return;
    uint8_t size[4];
    std::fseek(file_, 4, SEEK_SET);
    le32(size, 36 + dataBytes_);
    std::fwrite(size, 1, 4, file_);
    std::fseek(file_, 40, SEEK_SET);
    le32(size, dataBytes_);
    std::fwrite(size, 1, 4, file_);
    std::fseek(file_, 0, SEEK_END);
    std::fflush(file_);
}
