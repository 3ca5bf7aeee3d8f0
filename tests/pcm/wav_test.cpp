// The WAV reader of velgor-play: outside input, so every size is checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "velgor-play-wav.h"

namespace velgor::play {
namespace {

// Puts the lowest byte first, as RIFF sizes are stored: u32(400) is 0x190 and gives the bytes 90
// 01 00 00. The cast to char keeps just the low 8 bits of each shift.
std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}
std::string u16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// Works the byte rate out from rate and align, so a case with a wrong align carries a byte rate
// that agrees with it: 44100 * 4 gives 176400, 44100 * 3 gives 132300.
std::string fmt_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      uint16_t align) {
  return "fmt " + u32(16) + u16(tag) + u16(channels) + u32(rate) + u32(rate * align) +
         u16(align) + u16(bits);
}
// The declared size goes into the header and the actual one sets how many bytes follow, so a case
// can make the two disagree. No pad byte is added, so an odd size would need one from the caller.
std::string data_chunk(uint32_t declared, size_t actual) {
  return "data" + u32(declared) + std::string(actual, '\x11');
}
std::string riff(const std::string& body) { return "RIFF" + u32(uint32_t(body.size() + 4)) + "WAVE" + body; }

// For a case with an error text, the three numbers after it are not looked at.
struct Case {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: reads, then the fields below
  int32_t channels;
  int32_t rate;
  uint64_t data_bytes;
};

TEST(WavHeader, GoodAndBadFiles) {
  const std::string stereo = fmt_chunk(1, 2, 44100, 16, 4);
  // An extensible header whose subformat is PCM.
  std::string ext = "fmt " + u32(40) + u16(0xFFFE) + u16(6) + u32(48000) + u32(48000 * 12) +
                    u16(12) + u16(16) + u16(22) + u16(16) + u32(0x3F) + u16(1) +
                    std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  // Stereo 16-bit frames take 4 bytes, so 402 bytes hold 100 frames and the 2 left over are not
  // counted. A declared 0xFFFFFFFF is accepted with 40 bytes present, while a declared 4000 with
  // 100 present has to fail.
  const Case cases[] = {
      {"plain stereo", riff(stereo + data_chunk(400, 400)), nullptr, 2, 44100, 400},
      {"odd chunk skipped", riff("LIST" + u32(3) + "abc" + std::string(1, '\0') +
                                 fmt_chunk(1, 1, 8000, 16, 2) + data_chunk(6, 6)),
       nullptr, 1, 8000, 6},
      {"partial frame dropped", riff(stereo + data_chunk(402, 402)), nullptr, 2, 44100, 400},
      {"open size runs to the end", riff(stereo + data_chunk(0xFFFFFFFF, 40)), nullptr, 2, 44100,
       40},
      {"extensible PCM", riff(ext + data_chunk(24, 24)), nullptr, 6, 48000, 24},
      {"empty", "", "too short", 0, 0, 0},
      {"not RIFF", "RIFX" + u32(4) + "WAVE", "not a WAV file", 0, 0, 0},
      {"no fmt", riff(data_chunk(4, 4)), "data chunk before the fmt chunk", 0, 0, 0},
      {"fmt only", riff(stereo), "no data chunk", 0, 0, 0},
      {"short fmt", riff("fmt " + u32(10) + std::string(10, '\0')), "bad size", 0, 0, 0},
      {"fmt beyond file", riff("fmt " + u32(1000) + std::string(16, '\0')), "bad size", 0, 0, 0},
      {"float", riff(fmt_chunk(3, 2, 44100, 32, 8) + data_chunk(8, 8)), "not PCM", 0, 0, 0},
      {"8-bit", riff(fmt_chunk(1, 2, 44100, 8, 2) + data_chunk(8, 8)), "only 16-bit", 0, 0, 0},
      {"3 channels", riff(fmt_chunk(1, 3, 44100, 16, 6) + data_chunk(6, 6)), "3 channels", 0, 0,
       0},
      {"0 channels", riff(fmt_chunk(1, 0, 44100, 16, 0) + data_chunk(6, 6)), "0 channels", 0, 0,
       0},
      {"8 channels", riff(fmt_chunk(1, 8, 44100, 16, 16) + data_chunk(16, 16)), "8 channels", 0,
       0, 0},
      {"rate 0", riff(fmt_chunk(1, 2, 0, 16, 4) + data_chunk(4, 4)), "bad sample rate", 0, 0, 0},
      {"block align", riff(fmt_chunk(1, 2, 44100, 16, 3) + data_chunk(4, 4)), "block align", 0,
       0, 0},
      {"truncated data", riff(stereo + data_chunk(4000, 100)), "truncated", 0, 0, 0},
      {"truncated chunk", riff("LIST" + u32(5000) + "ab"), "truncated chunk", 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    // C asks for a flush or a seek between writing and reading one stream. The position stays at
    // the end, so the good cases pass just when the reader goes back to the start itself.
    std::fflush(f);
    WavInfo info;
    std::string error;
    const bool ok = read_wav_header(f, info, error);
    // Closed before the checks, since a failed ASSERT returns from the test at once.
    std::fclose(f);
    if (!c.error) {
      ASSERT_TRUE(ok) << c.name << ": " << error;
      EXPECT_EQ(info.channels, c.channels) << c.name;
      EXPECT_EQ(info.rate, c.rate) << c.name;
      EXPECT_EQ(info.data_bytes, c.data_bytes) << c.name;
      // The filler byte 0x11 shows that the offset lands among the samples; the exact offset is
      // checked in the next test.
      EXPECT_EQ(c.bytes.substr(size_t(info.data_offset), 1), "\x11") << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

// The header goes out before the samples and finish_wav gets their size afterwards, so the 800
// read back depends on that order. With 8 bytes to a frame, 800 is 100 whole frames and nothing is
// rounded off. The offset of 44 is 12 bytes of RIFF and WAVE, 24 of fmt chunk and 8 of data chunk
// header.
TEST(WavHeader, WrittenHeaderReadsBack) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(write_wav_header(f, 4, 22050, 0));
  const std::vector<char> samples(800, 7);
  std::fwrite(samples.data(), 1, samples.size(), f);
  ASSERT_TRUE(finish_wav(f, 800));
  WavInfo info;
  std::string error;
  ASSERT_TRUE(read_wav_header(f, info, error)) << error;
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.rate, 22050);
  EXPECT_EQ(info.data_offset, 44u);
  EXPECT_EQ(info.data_bytes, 800u);
  std::fclose(f);
}

}  // namespace
}  // namespace velgor::play
