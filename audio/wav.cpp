// WAV files of 16-bit PCM.
#include "audio/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// readWav reads no further once it holds this many bytes, so a larger file is parsed from its
// first part only.
constexpr long kMaxWavBytes = 256L << 20;
// Formats a reader takes: up to 32 channels, 1 kHz to 384 kHz.
constexpr int kMaxChannels = 32;
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 384000;
// The largest data chunk whose RIFF size (data + 36) still fits the header, in whole samples.
constexpr uint32_t kMaxDataBytes = (0xFFFFFFFFu - 36) & ~1u;

// Writes little-endian byte by byte, so the file layout does not depend on the host's byte order.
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
// Each byte is widened before shifting, so the top byte's shift by 24 stays in unsigned
// arithmetic.
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Builds the 44-byte canonical header: a RIFF size of 36 + dataBytes, a 16-byte fmt chunk and then
// the data chunk head. For example, rate 8000 and 1 channel give a byte rate of 16000 and a block
// align of 2.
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

// Walks the chunks from byte 12. A data chunk is taken only once a fmt chunk has set frameBytes,
// so a data chunk seen before fmt is skipped and the walk goes on.
WavData parseWav(std::span<const uint8_t> bytes, const std::string& name) {
    WavData wav;
    if (bytes.size() < 12 || std::memcmp(&bytes[0], "RIFF", 4) ||
        std::memcmp(&bytes[8], "WAVE", 4)) {
        wav.error = name + " is not a WAV file";
        return wav;
    }
    std::size_t frameBytes = 0;  // bytes of one sample of every channel, once the format is known
    // A chunk head needs 8 bytes (id and size); a shorter tail ends the walk.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = rd32(&bytes[at + 4]);
        std::size_t body = at + 8;
        // Clamps the stated size to the bytes actually present, so a truncated file still yields
        // the samples it holds.
        std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
        // A fmt chunk shorter than 16 bytes is passed over like any unknown chunk.
        if (!std::memcmp(&bytes[at], "fmt ", 4) && avail >= 16) {
            // The format tag at offset 0 must be 1 and the bits per sample at offset 14 must be
            // 16.
            if (rd16(&bytes[body]) != 1 || rd16(&bytes[body + 14]) != 16) {
                wav.error = name + " is not 16-bit PCM";
                return wav;
            }
            const uint16_t channels = rd16(&bytes[body + 2]);
            const uint32_t rate = rd32(&bytes[body + 4]);
            const uint32_t byteRate = rd32(&bytes[body + 8]);
            const uint16_t blockAlign = rd16(&bytes[body + 12]);
            // The sizes must agree with the channel count and rate: for 2 channels at 44100 Hz,
            // blockAlign must be 4 and byteRate 176400.
            if (channels < 1 || channels > kMaxChannels || rate < kMinRate || rate > kMaxRate ||
                blockAlign != 2 * channels || byteRate != rate * blockAlign) {
                wav.error = name + " has an impossible format (" + std::to_string(channels) +
                            " channels, " + std::to_string(rate) + " Hz, " +
                            std::to_string(byteRate) + " bytes a second, " +
                            std::to_string(blockAlign) + " bytes a sample)";
                return wav;
            }
            wav.channels = channels;
            wav.rate = int(rate);
            frameBytes = blockAlign;
        } else if (!std::memcmp(&bytes[at], "data", 4) && frameBytes) {
            // Only whole sample frames are kept: with 10 bytes of stereo data, frameBytes is 4, so
            // 2 frames give 4 samples and the last 2 bytes are dropped.
            wav.samples.resize(avail / frameBytes * std::size_t(wav.channels));
            for (std::size_t i = 0; i < wav.samples.size(); ++i)
                wav.samples[i] = int16_t(rd16(&bytes[body + 2 * i]));
            return wav;
        }
        // Chunks are padded to an even size, so an odd size skips one byte more.
        at = body + size + (size & 1);
        if (at < body) break;  // size wrapped around
    }
    wav.error = name + " has no audio data";
    return wav;
}

// Reads the file in 64 KiB chunks and hands everything to parseWav, with the path standing for the
// file in any error text.
WavData readWav(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        WavData wav;
        wav.error = "cannot open " + path;
        return wav;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && long(bytes.size()) < kMaxWavBytes)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return parseWav(bytes, path);
}

// The header's data size is samples.size() * 2 as given; rate and channels are written unchecked.
bool writeWav(const std::string& path, int rate, int channels,
              const std::vector<int16_t>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint8_t h[kWavHeaderBytes];
    header(h, rate, channels, uint32_t(samples.size() * 2));
    std::vector<uint8_t> body(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) le16(&body[2 * i], uint16_t(samples[i]));
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
              std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose is evaluated first, so the file is closed even after a failed write; true only when
    // both writes and the close succeeded.
    return std::fclose(f) == 0 && ok;
}

// Returns nothing when fewer than 44 bytes are given, the file is shorter than a header or rate is
// not positive.
std::optional<uint32_t> continuableWav(std::span<const uint8_t> head, uint64_t fileLength,
                                       int rate) {
    if (head.size() < kWavHeaderBytes || fileLength < kWavHeaderBytes || rate <= 0) return {};
    uint8_t expected[kWavHeaderBytes];
    header(expected, rate, 1, 0);
    // Everything but the two sizes is what this appender writes.
    if (std::memcmp(head.data(), expected, 4) || std::memcmp(&head[8], &expected[8], 28) ||
        std::memcmp(&head[36], &expected[36], 4))
        return {};
    // Trusts neither size alone: a header stating 1000 data bytes in a file with only 600 after
    // the header gives 600.
    uint64_t data = std::min<uint64_t>(rd32(&head[40]), fileLength - kWavHeaderBytes);
    // Caps at kMaxDataBytes and rounds down to whole samples, so 1001 becomes 1000.
    return uint32_t(std::min<uint64_t>(data, kMaxDataBytes) & ~uint64_t(1));
}

WavAppender::WavAppender(const std::string& path, int rate) {
    uint8_t h[kWavHeaderBytes];
    // Made when missing; never opened through a symbolic link, since the folder may be one that
    // others can write to. Anything that cannot be opened (a folder, no permission) is left alone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // When the open fails, file_ stays null and error_ stays empty, so ok() is false with no
    // reason given.
    if (fd < 0) return;
    file_ = fdopen(fd, "r+b");
    if (!file_) {
        ::close(fd);
        return;
    }
    std::fseek(file_, 0, SEEK_END);
    const long length = std::ftell(file_);
    std::rewind(file_);
    // An empty file gets a fresh header with zero sizes, and appends start right after it.
    if (length == 0) {
        header(h, rate, 1, 0);
        std::fwrite(h, 1, sizeof h, file_);
        std::fflush(file_);
        return;
    }
    // A negative length (ftell failing) reads nothing and is refused like a foreign file.
    const std::size_t got = length > 0 ? std::fread(h, 1, sizeof h, file_) : 0;
    std::optional<uint32_t> data =
        length > 0 ? continuableWav({h, got}, uint64_t(length), rate) : std::nullopt;
    if (!data) {
        error_ = path + " is not a 16-bit PCM mono WAV file at " + std::to_string(rate) + " Hz";
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    dataBytes_ = *data;
    // Bytes past what the header holds (a writer that ended before its last sync) are dropped,
    // so that header and file agree again.
    if (uint64_t(length) > kWavHeaderBytes + dataBytes_ &&
        ftruncate(fileno(file_), off_t(kWavHeaderBytes + dataBytes_)) != 0) {
        error_ = path + " cannot be cut to its header's length";
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    // Rewrites both sizes from dataBytes_ and leaves the position at the end of the counted data,
    // where append continues.
    sync();
}

// A final sync makes the header's sizes match the samples appended since the last one.
WavAppender::~WavAppender() {
    if (!file_) return;
    sync();
    std::fclose(file_);
}

void WavAppender::append(const int16_t* samples, std::size_t n) {
    if (!file_ || n == 0) return;
    // Keeps dataBytes_ at or under kMaxDataBytes: with 3 bytes of room left, only 1 sample is
    // written.
    n = std::min<std::size_t>(n, (kMaxDataBytes - dataBytes_) / 2);
    if (n == 0) return;
    std::vector<uint8_t> body(n * 2);
    for (std::size_t i = 0; i < n; ++i) le16(&body[2 * i], uint16_t(samples[i]));
    std::size_t written = std::fwrite(body.data(), 1, body.size(), file_);
    // A short write counts only whole samples; any odd byte written is not counted.
    dataBytes_ += uint32_t(written & ~std::size_t(1));
    // After a short write the position goes back to the end of the counted data, so the next
    // append overwrites the partial bytes.
    if (written != body.size()) std::fseek(file_, long(kWavHeaderBytes + dataBytes_), SEEK_SET);
}

// The RIFF size at byte 4 and the data size at byte 40 are rewritten, then the position returns to
// the end of the data, since the seeks moved it.
void WavAppender::sync() {
    if (!file_) return;
    uint8_t size[4];
    std::fseek(file_, 4, SEEK_SET);
    le32(size, 36 + dataBytes_);
    std::fwrite(size, 1, 4, file_);
    std::fseek(file_, 40, SEEK_SET);
    le32(size, dataBytes_);
    std::fwrite(size, 1, 4, file_);
    std::fseek(file_, long(kWavHeaderBytes + dataBytes_), SEEK_SET);
    std::fflush(file_);
}
