// WAV files of 16-bit mono PCM: reading a whole file and appending to one whose header stays
// valid after every append.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The samples of a 16-bit PCM WAV file and its format; error says why when it cannot be read.
struct WavData {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved when channels > 1
    std::string error;
};
WavData readWav(const std::string& path);

// Writes a complete 16-bit WAV file.
bool writeWav(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples);

// A mono 16-bit WAV file open for appending: an existing file is continued, a missing one made.
class WavAppender {
  public:
    WavAppender(const std::string& path, int rate);
    ~WavAppender();
    WavAppender(const WavAppender&) = delete;
    WavAppender& operator=(const WavAppender&) = delete;
    bool ok() const { return file_ != nullptr; }
    // Samples in the file so far.
    uint32_t samples() const { return dataBytes_ / 2; }
    // Appends samples; the header's sizes follow at the next sync, at the latest when the
    // appender is destroyed.
    void append(const int16_t* samples, std::size_t n);
    // Brings the header's sizes up to date and writes everything out.
    void sync();

  private:
    std::FILE* file_ = nullptr;
    uint32_t dataBytes_ = 0;
};
