// WAV files of 16-bit PCM: reading a whole file and appending to one whose header stays
// valid after every append.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The samples of a 16-bit PCM WAV file and its format; error says why when it cannot be read.
struct WavData {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved when channels > 1; whole sample frames only
    std::string error;
};
// Reads the bytes of a WAV file; name stands for the file in the error text. A format with
// impossible values (no channels, no rate, sizes that disagree) is refused.
WavData parseWav(std::span<const uint8_t> bytes, const std::string& name);
WavData readWav(const std::string& path);

// Writes a complete 16-bit WAV file.
bool writeWav(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples);

constexpr std::size_t kWavHeaderBytes = 44;

// Whether a file of fileLength bytes that begins with head (its first 44 bytes, or all of it when
// shorter) can be continued as a 16-bit PCM mono WAV file at rate: its header is the one
// WavAppender writes, with the data at byte 44. The result is the data length to continue from:
// what the header and the file length both hold, in whole samples.
std::optional<uint32_t> continuableWav(std::span<const uint8_t> head, uint64_t fileLength,
                                       int rate);

// A mono 16-bit WAV file open for appending: a missing or empty file is made, an existing one
// continued only when continuableWav accepts it (anything else is left untouched, the appender
// is not ok and error() says why).
class WavAppender {
  public:
    WavAppender(const std::string& path, int rate);
    ~WavAppender();
    WavAppender(const WavAppender&) = delete;
    WavAppender& operator=(const WavAppender&) = delete;
    bool ok() const { return file_ != nullptr; }
    // Why an existing file was refused; empty otherwise (also when it could not be opened).
    const std::string& error() const { return error_; }
    // Samples in the file so far.
    uint32_t samples() const { return dataBytes_ / 2; }
    // Appends samples; the header's sizes follow at the next sync, at the latest when the
    // appender is destroyed. A file at the largest size a WAV header can state takes no more.
    void append(const int16_t* samples, std::size_t n);
    // Brings the header's sizes up to date and writes everything out.
    void sync();

  private:
    std::FILE* file_ = nullptr;
    uint32_t dataBytes_ = 0;
    std::string error_;
};
