// Streams end to end: the real libvelgor.so in a child process and
// velgor-play, against a real velgor-driver with --clock free writing each
// playback stream to a WAV file.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/wire.h"
#include "velgor-play-wav.h"
#include "card_files.h"
#include "harness.h"
#include "resample/resample.h"
#include "samples.h"
#include "sound_server.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

struct Samples {
  int32_t channels = 0;
  int32_t rate = 0;
  std::vector<int16_t> data;
};

// The samples of a WAV file, or why not.
Samples read_wav(const std::string& path, std::string& error) {
  Samples s;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open " + path;
    return s;
  }
  play::WavInfo info;
  if (play::read_wav_header(f, info, error)) {
    s.channels = info.channels;
    s.rate = info.rate;
    s.data.resize(info.data_bytes / 2);
    std::fseek(f, long(info.data_offset), SEEK_SET);
    if (std::fread(s.data.data(), 2, s.data.size(), f) != s.data.size()) error = "short read";
  }
  std::fclose(f);
  return s;
}

void write_wav(const std::string& path, int32_t channels, int32_t rate,
               const std::vector<int16_t>& samples) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(play::write_wav_header(f, channels, rate, uint32_t(samples.size() * 2)));
  std::fwrite(samples.data(), 2, samples.size(), f);
  std::fclose(f);
}

// Interleaved frames of a different tone per channel.
std::vector<int16_t> tones(int32_t channels, int32_t rate, int32_t frames) {
  std::vector<int16_t> v(size_t(channels) * size_t(frames));
  for (int32_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      v[size_t(i * channels + c)] =
          int16_t(9000 * std::sin(2 * M_PI * (300 + 170 * c) * i / rate) + 100 * c);
    }
  }
  return v;
}

std::string program(const char* name) {
  return std::filesystem::path(driver_binary()).parent_path() / name;
}

std::string cards_dir() { return VELGOR_TEST_CARDS_DIR; }

// In the child: opens, prepares and writes all of `samples`, then closes.
std::string play_through(const LibApi& api, int32_t card, int32_t channels, int32_t rate,
                         const std::vector<int16_t>& samples) {
  const auto open = api.velgor_pcm_open;
  const auto prepare = api.velgor_pcm_prepare;
  const auto write = api.velgor_pcm_write;
  const auto wait = api.velgor_pcm_wait;
  const auto close = api.velgor_pcm_close;
  velgor_pcm* pcm = nullptr;
  if (int32_t r = open(card, 0, 0, 0, rate, channels, 2, &pcm); r != 0) {
    if (pcm) close(pcm);
    return "open: " + std::to_string(r);
  }
  if (int32_t r = prepare(pcm); r < 0) return "prepare: " + std::to_string(r);
  const auto* data = reinterpret_cast<const unsigned char*>(samples.data());
  const auto bytes = int32_t(samples.size() * 2);
  int32_t done = 0;
  // Odd-sized writes, so that blocks and chunks fall anywhere.
  const int32_t step = 7777 * channels * 2;
  for (int guard = 0; done < bytes && guard < 100000; ++guard) {
    const int32_t r = write(pcm, data + done, std::min(step, bytes - done));
    if (r > 0) {
      done += r;
    } else if (r == 0 || r == VELGOR_EAGAIN) {
      wait(pcm, 1000);
    } else {
      close(pcm);
      return "write: " + std::to_string(r);
    }
  }
  if (int32_t r = close(pcm); r != 0) return "close: " + std::to_string(r);
  return done == bytes ? "ok" : "wrote " + std::to_string(done) + " of " + std::to_string(bytes);
}

std::vector<std::string> wavs_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".wav") out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A driver on the fixed 48000 Hz card, recording what it plays into `out`.
std::unique_ptr<DriverProcess> fixed_card_driver(const TempDir& files, const TempDir& out) {
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  return std::make_unique<DriverProcess>(
      std::vector<std::string>{"--clock", "free", "--record-dir", out.path(), "--card", card});
}

TEST(EndToEnd, ConvertedPlaybackIsTheResamplersOutputAt48000) {
  TempDir out;
  TempDir files;
  const auto driver_ = fixed_card_driver(files, out);
  DriverProcess& driver = *driver_;
  ASSERT_TRUE(driver.ready()) << driver.output();
  const auto input = tones(2, 44100, 44100);
  const ChildResult r = run_with_library(driver.socket_path(), [&](const LibApi& api) {
    return play_through(api, 0, 2, 44100, input);
  });
  ASSERT_TRUE(r.exited_ok()) << r.output;
  ASSERT_EQ(r.output, "ok");
  ASSERT_EQ(wavs_in(out.path()).size(), 1u);
  std::string error;
  const Samples got = read_wav(out.path() + "/" + wavs_in(out.path())[0], error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(got.rate, 48000);
  EXPECT_EQ(got.channels, 2);
  // To the last frame: the close hands the device what the filter held.
  const auto want = reference_played(2, 2, 48000, 44100, input);
  ASSERT_EQ(got.data.size(), want.size());
  EXPECT_TRUE(got.data == want) << "the recorded samples differ from the resampler's output";
}

TEST(EndToEnd, SixChannelsOnEmu10k1GiveThreeStereoFiles) {
  TempDir out;
  DriverProcess driver(
      {"--clock", "free", "--record-dir", out.path(), "--card", cards_dir() + "/emu10k1.json"});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const auto input = tones(6, 48000, 24000);
  const ChildResult r = run_with_library(driver.socket_path(), [&](const LibApi& api) {
    // Every volume of the card at its maximum and every switch on, so that
    // the card passes the streams on unchanged.
    const int32_t n = api.velgor_mixer_get_ctls_number(0);
    const snd_ctl_elem_id* list = api.velgor_mixer_get_ctl_list(0);
    for (int32_t i = 0; i < n; ++i) {
      const std::string name = list[i].name;
      if (name.find("Playback") == std::string::npos) continue;
      int32_t lo = 0, hi = 0, count = 0;
      api.velgor_mixer_get_min_max(0, int32_t(list[i].numid), &lo, &hi);
      api.velgor_mixer_get_count_of_values(0, int32_t(list[i].numid), &count);
      for (int32_t j = 0; j < count; ++j) api.velgor_mixer_put_value(0, int32_t(list[i].numid), hi, j);
    }
    return play_through(api, 0, 6, 48000, input);
  });
  ASSERT_TRUE(r.exited_ok()) << r.output;
  ASSERT_EQ(r.output, "ok");
  const auto files = wavs_in(out.path());
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string error;
    const Samples got = read_wav(out.path() + "/" + files[i], error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(got.channels, 2) << files[i];
    EXPECT_EQ(got.rate, 48000) << files[i];
    EXPECT_TRUE(got.data == pair_of(input, 6, int(2 * i)))
        << files[i] << " does not hold channels " << 2 * i + 1 << "-" << 2 * i + 2;
  }
}

TEST(EndToEnd, VelgorPlayPlaysAFileUnchanged) {
  TempDir out;
  TempDir files;
  const auto driver_ = fixed_card_driver(files, out);
  DriverProcess& driver = *driver_;
  ASSERT_TRUE(driver.ready()) << driver.output();
  const auto input = tones(2, 48000, 30000);
  const std::string wav = files.path() + "/in.wav";
  write_wav(wav, 2, 48000, input);
  const ProgramResult r = run_program({program("velgor-play"), wav}, driver.socket_path());
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Playing WAVE"), std::string::npos) << r.err;
  // Progress shows on a terminal only.
  EXPECT_EQ(r.out.find(" of "), std::string::npos) << r.out;
  ASSERT_EQ(wavs_in(out.path()).size(), 1u);
  std::string error;
  const Samples got = read_wav(out.path() + "/" + wavs_in(out.path())[0], error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(got.data == input);
}

TEST(EndToEnd, RecordingReturnsTheCaptureSourcesSamples) {
  TempDir files;
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  const auto source = tones(2, 48000, 48000);
  const std::string capture = files.path() + "/source.wav";
  write_wav(capture, 2, 48000, source);
  DriverProcess driver({"--clock", "free", "--card", card, "--capture-file", capture});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const std::string recorded = files.path() + "/rec.wav";
  const ProgramResult r = run_program(
      {program("velgor-play"), "--record", recorded, "--duration", "0.25"}, driver.socket_path());
  ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  std::string error;
  const Samples got = read_wav(recorded, error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(got.rate, 48000);
  EXPECT_EQ(got.channels, 2);
  ASSERT_EQ(got.data.size(), size_t(12000 * 2));
  EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), source.begin()));
}

// Requests of `code` in a driver's --log file.
int logged(const std::string& log, uint32_t code) {
  std::ifstream in(log);
  const std::string head = "code=" + std::to_string(code) + " ";
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(head, 0) == 0;
  return n;
}

// On the real clock a program waits for room (or frames) instead of asking
// again at once: a request moves at least a period, never the few frames the
// clock moved since the last one, and the player wakes no more than four
// times a buffer. At 48000 Hz periods are 768 frames, the buffer 15 of them.
TEST(EndToEnd, VelgorPlayOnTheRealClockWaitsForRoom) {
  TempDir files;
  TempDir out;
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  const std::string log = files.path() + "/requests.log";
  const auto source = tones(2, 48000, 24000);
  const std::string wav = files.path() + "/in.wav";
  write_wav(wav, 2, 48000, source);
  DriverProcess driver({"--card", card, "--record-dir", out.path(), "--log", log,
                        "--capture-file", wav});
  ASSERT_TRUE(driver.ready()) << driver.output();
  constexpr int kPeriods = 24000 / 768;
  constexpr int kQuarterBuffers = 24000 * 4 / (15 * 768);

  const ProgramResult played = run_program({program("velgor-play"), "-q", wav}, driver.socket_path());
  ASSERT_EQ(played.exit_code(), 0) << played.err;
  const int writes = logged(log, REQ_PCM_WRITE);
  EXPECT_GE(writes, 2);
  EXPECT_LE(writes, kQuarterBuffers + 3);
  EXPECT_LE(logged(log, REQ_PCM_WAIT), kQuarterBuffers + 3);
  // Waiting loses nothing.
  ASSERT_EQ(wavs_in(out.path()).size(), 1u);
  std::string error;
  const Samples got = read_wav(out.path() + "/" + wavs_in(out.path())[0], error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(got.data == source);

  const std::string recorded = files.path() + "/rec.wav";
  const ProgramResult rec = run_program(
      {program("velgor-play"), "-q", "--record", recorded, "--duration", "0.5"}, driver.socket_path());
  ASSERT_EQ(rec.exit_code(), 0) << rec.err;
  EXPECT_LE(logged(log, REQ_PCM_READ), kPeriods + 2);
  const Samples back = read_wav(recorded, error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(back.data.size(), source.size());
  EXPECT_TRUE(back.data == source);
}

// The player reads its file in blocks of 16384 frames and writes once it
// slept until half its buffer (11520 frames at 48000 Hz) is free. Every
// write but the last offers at least that half: where a block ends first,
// its end goes with the next block's start, not in a write of its own.
TEST(EndToEnd, VelgorPlayFillsTheRoomOfAWakeInOneWrite) {
  TempDir files;
  TempDir out;
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  const std::string log = files.path() + "/requests.log";
  const auto source = tones(2, 48000, 48000);  // about three blocks
  const std::string wav = files.path() + "/in.wav";
  write_wav(wav, 2, 48000, source);
  DriverProcess driver({"--card", card, "--record-dir", out.path(), "--log", log});
  ASSERT_TRUE(driver.ready()) << driver.output();

  const ProgramResult played = run_program({program("velgor-play"), "-q", wav}, driver.socket_path());
  ASSERT_EQ(played.exit_code(), 0) << played.err;
  std::ifstream in(log);
  const std::string write_code = "code=" + std::to_string(REQ_PCM_WRITE) + " ";
  std::vector<int> offered;  // bytes of each write
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(write_code, 0) != 0) continue;
    const size_t at = line.find("byte_count=");
    ASSERT_NE(at, std::string::npos) << line;
    offered.push_back(std::stoi(line.substr(at + 11)));
  }
  ASSERT_GE(offered.size(), 4u);
  constexpr int kHalfBufferBytes = 11520 / 2 * 4;
  for (size_t i = 0; i + 1 < offered.size(); ++i) {
    EXPECT_GE(offered[i], kHalfBufferBytes) << "write " << i << " of " << offered.size();
  }
  ASSERT_EQ(wavs_in(out.path()).size(), 1u);
  std::string error;
  const Samples got = read_wav(out.path() + "/" + wavs_in(out.path())[0], error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(got.data == source);
}

// velgor-play on the real clock of a 48000 Hz stereo card: what it records
// of `samples` (`channels`, `rate`), and what the player said.
struct RealTimePlay {
  ProgramResult result;
  Samples recorded;
  std::string error;
};

RealTimePlay play_in_real_time(int32_t channels, int32_t rate,
                               const std::vector<int16_t>& samples) {
  TempDir files;
  TempDir out;
  RealTimePlay p;
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  const std::string wav = files.path() + "/in.wav";
  write_wav(wav, channels, rate, samples);
  DriverProcess driver({"--card", card, "--record-dir", out.path()});
  if (!driver.ready()) {
    p.error = driver.output();
    return p;
  }
  p.result = run_program({program("velgor-play"), wav}, driver.socket_path());
  const auto recorded = wavs_in(out.path());
  if (recorded.size() != 1) {
    p.error = std::to_string(recorded.size()) + " recordings";
    return p;
  }
  p.recorded = read_wav(out.path() + "/" + recorded[0], p.error);
  return p;
}

// A converted file played in real time keeps its stream fed (no underrun)
// and is heard from its first frame to its last: the card records exactly
// what the same player records of the converted samples written natively.
// Lengths: a click of 16 frames, one device period (768 frames at 48000 Hz),
// a frame more, a second and a half.
TEST(EndToEnd, VelgorPlayKeepsConvertedStreamsFedAndWhole) {
  const struct {
    int32_t channels;
    int32_t rate;
    int32_t frames;
  } cases[] = {{1, 48000, 16}, {1, 48000, 768}, {1, 48000, 769}, {1, 48000, 72000},
               {2, 44100, 16}, {2, 44100, 705}, {2, 44100, 706}, {2, 44100, 66150}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.frames) + " frames of " + std::to_string(c.channels) +
                             " channels at " + std::to_string(c.rate) + " Hz";
    const auto input = tones(c.channels, c.rate, c.frames);
    const auto converted = reference_played(2, c.channels, 48000, c.rate, input);
    const RealTimePlay played = play_in_real_time(c.channels, c.rate, input);
    ASSERT_TRUE(played.error.empty()) << what << ": " << played.error;
    EXPECT_EQ(played.result.exit_code(), 0) << what << "\n" << played.result.err;
    EXPECT_EQ(played.result.err.find("underrun"), std::string::npos) << what << "\n"
                                                                     << played.result.err;
    const RealTimePlay native = play_in_real_time(2, 48000, converted);
    ASSERT_TRUE(native.error.empty()) << what << ": " << native.error;
    EXPECT_TRUE(native.recorded.data == converted) << what << ": the native play lost frames";
    EXPECT_EQ(played.recorded.data.size(), native.recorded.data.size()) << what;
    EXPECT_TRUE(played.recorded.data == native.recorded.data) << what;
  }
}

// Stretches of 16 or more silent frames between the first sound heard and
// the last: what an underrun leaves in a recording of a sound that is never
// silent that long.
int silent_gaps(const std::vector<int16_t>& stereo) {
  const size_t frames = stereo.size() / 2;
  const auto silent = [&](size_t f) { return stereo[2 * f] == 0 && stereo[2 * f + 1] == 0; };
  size_t first = 0, last = frames;
  while (first < frames && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  int gaps = 0;
  size_t run = 0;
  for (size_t f = first; f < last; ++f) {
    run = silent(f) ? run + 1 : 0;
    gaps += run == 16;
  }
  return gaps;
}

// Through a sound server, whose device wakes in bursts of its own: a
// converted stream of seconds has no underrun, and the sink hears no gap.
// PulseAudio takes any rate, so the library converts the channels here; the
// rate conversion is played on the emulated card above.
TEST(EndToEndSoundServer, VelgorPlayKeepsConvertedStreamsFed) {
  SoundServer pulse(ServerKind::pulseaudio);
  if (!pulse.missing().empty()) GTEST_SKIP() << pulse.missing();
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio test server did not start:\n" << pulse.log();
  DriverProcess driver({"--card", "alsa:pulse"});
  ASSERT_TRUE(driver.ready()) << driver.output();
  TempDir files;
  const struct {
    int32_t channels;
    int32_t rate;
  } cases[] = {{1, 48000}, {1, 44100}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.channels) + " channels at " + std::to_string(c.rate);
    const std::string wav = files.path() + "/in.wav";
    write_wav(wav, c.channels, c.rate, tones(c.channels, c.rate, c.rate * 3));
    const std::string heard = files.path() + "/heard.raw";
    BackgroundProgram parec(
        {"/usr/bin/timeout", "6", "/usr/bin/parec", "--latency-msec=10", "-d",
         "velgor_sink.monitor", "--format=s16le", "--rate=48000", "--channels=2", "--raw"},
        heard);
    ASSERT_TRUE(parec.started());
    for (int i = 0; i < 500 && pulse.pactl({"list", "short", "source-outputs"}).out.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ProgramResult r = run_program({program("velgor-play"), wav}, driver.socket_path());
    parec.wait(std::chrono::seconds(15));
    EXPECT_EQ(r.exit_code(), 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("underrun"), std::string::npos) << what << "\n" << r.err;
    std::ifstream in(heard, std::ios::binary);
    const std::string raw(std::istreambuf_iterator<char>(in), {});
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    ASSERT_GT(samples.size(), size_t(48000 * 2 * 2)) << what << ": the sink heard too little";
    EXPECT_EQ(silent_gaps(samples), 0) << what;
  }
}

TEST(EndToEnd, VelgorPlayListsAndRefuses) {
  TempDir files;
  DriverProcess driver({"--clock", "free", "--card", cards_dir() + "/emu10k1.json", "--card",
                        cards_dir() + "/generic.json"});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ProgramResult list = run_program({program("velgor-play"), "--list"}, driver.socket_path());
  EXPECT_EQ(list.exit_code(), 0) << list.err;
  EXPECT_NE(list.out.find("card 0:"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("card 1:"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("playback 2 channels"), std::string::npos) << list.out;

  const std::string bad = files.path() + "/bad.wav";
  std::ofstream(bad) << std::string("RIFF\x10\0\0\0WAVEjunk", 16);
  struct Case {
    std::vector<std::string> args;
    std::string device;
    int exit;
    const char* says;
  };
  const Case cases[] = {
      {{bad}, driver.socket_path(), 2, "no fmt chunk"},
      {{files.path() + "/missing.wav"}, driver.socket_path(), 2, "cannot open"},
      {{}, driver.socket_path(), 2, "no WAV file"},
      {{"--record", bad}, driver.socket_path(), 2, "--duration"},
      {{"--bogus"}, driver.socket_path(), 2, "unknown option '--bogus'"},
      {{"-x"}, driver.socket_path(), 2, "unknown option '-x'"},
      {{"--card"}, driver.socket_path(), 2, "--card needs a number from 0 to 255"},
      {{"--list", "-c", "256"}, driver.socket_path(), 2, "--card needs a number from 0 to 255"},
      {{"--tone=abc", "--duration", "1"}, driver.socket_path(), 2, "--tone needs a frequency"},
      {{"--list", "--play"}, driver.socket_path(), 2, "--output-wav and --play go with --tone"},
      {{bad, bad}, driver.socket_path(), 2, "only one file plays at a time"},
      {{"--list"}, files.path() + "/nothing", 3, "did not start"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program("velgor-play")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramResult r = run_program(argv, c.device);
    EXPECT_EQ(r.exit_code(), c.exit) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  const ProgramResult help = run_program({program("velgor-play"), "--help"}, "");
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_NE(help.out.find("--record FILE"), std::string::npos);
}

TEST(EndToEnd, DriverThatDiesDuringAWrite) {
  TempDir files;
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  DriverProcess driver({"--card", card});  // real clock: the buffer fills
  ASSERT_TRUE(driver.ready()) << driver.output();
  const pid_t pid = driver.pid();
  const ChildResult r = run_with_library(
      driver.socket_path(),
      [&](const LibApi& api) {
        const auto open = api.velgor_pcm_open;
        const auto prepare = api.velgor_pcm_prepare;
        const auto write = api.velgor_pcm_write;
        const auto close = api.velgor_pcm_close;
        velgor_pcm* pcm = nullptr;
        if (open(0, 0, 0, 0, 48000, 2, 2, &pcm) != 0) return std::string("no open");
        prepare(pcm);
        std::vector<int16_t> block(4096, 5);
        if (write(pcm, block.data(), 8192) <= 0) return std::string("first write failed");
        ::kill(pid, SIGKILL);
        int32_t last = 0;
        for (int i = 0; i < 5; ++i) last = write(pcm, block.data(), 8192);
        // The close fails, and releases the record all the same.
        return std::to_string(last) + " " + std::to_string(close(pcm));
      },
      60);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  EXPECT_EQ(r.output, std::to_string(ERR_REQUEST_FAILED) + " " + std::to_string(ERR_REQUEST_FAILED));
}

// A mixer wait sent straight to the driver's socket: it parks there until a
// control of the card changes. Its reply says how many changes came.
class ParkedMixerWait {
 public:
  ParkedMixerWait(const std::string& socket, int32_t card, int32_t timeout_ms) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    timeval tv{timeout_ms / 1000 + 10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
      wire::FrameHeader h;
      request_block b;
      int32_t out;
    } req{{wire::kRequestMagic, REQ_MIXER_WAIT, sizeof(request_block), 4}, {card, timeout_ms, 0, 0, 0}, 0};
    sent_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            send_fully(fd_, &req, sizeof req);
  }
  ~ParkedMixerWait() { ::close(fd_); }
  // The wait's result, or a transport failure.
  int32_t result() {
    struct {
      wire::FrameHeader h;
      request_block b;
      int32_t out;
    } reply{};
    if (!sent_ || !recv_fully(fd_, &reply, sizeof reply) || reply.h.code_or_status != 0) return ERR_REQUEST_FAILED;
    return reply.out;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// Six players on three cards at once on the real clock, each in its own
// process and each paced by its stream's waits, while a control client
// turns every card's master volume down and up again and a mixer wait is
// parked: each recording holds its player's samples, each one at one of the
// two volumes, and the wait ends with the first change.
TEST(EndToEnd, ConcurrentStreamsOnSeveralCardsStayCorrectWhileVolumesChange) {
  constexpr int kCards = 3;
  constexpr int kPlayers = 6;
  constexpr int32_t kFrames = 48000;  // one second each
  constexpr int kLow = 15, kHigh = 31;  // the card's master volume: 15/31, or unity
  TempDir files;
  TempDir out;
  const std::string card = write_fixed_rate_card(files.path(), 48000, 2);
  std::vector<std::string> args{"--record-dir", out.path()};
  for (int c = 0; c < kCards; ++c) args.insert(args.end(), {"--card", card});
  DriverProcess driver(args);
  ASSERT_TRUE(driver.ready()) << driver.output();

  std::vector<std::vector<int16_t>> inputs;
  std::vector<std::string> wavs;
  for (int p = 0; p < kPlayers; ++p) {
    std::vector<int16_t> v(size_t(kFrames) * 2);
    for (int32_t i = 0; i < kFrames; ++i) {
      v[size_t(2 * i)] = int16_t(11000 * std::sin(2 * M_PI * (220 + 90 * p) * i / 48000.0) + 7 * p);
      v[size_t(2 * i + 1)] = int16_t(-9000 * std::sin(2 * M_PI * (330 + 70 * p) * i / 48000.0) - 5 * p);
    }
    wavs.push_back(files.path() + "/in" + std::to_string(p) + ".wav");
    write_wav(wavs.back(), 2, 48000, v);
    inputs.push_back(std::move(v));
  }

  ParkedMixerWait waiter(driver.socket_path(), 0, 20000);
  std::vector<ProgramResult> played(kPlayers);
  std::vector<std::thread> players;
  for (int p = 0; p < kPlayers; ++p) {
    players.emplace_back([&, p] {
      played[size_t(p)] = run_program(
          {program("velgor-play"), "-q", "-c", std::to_string(p % kCards), wavs[size_t(p)]}, driver.socket_path(), 60);
    });
  }
  std::atomic<bool> done{false};
  int changes = 0;
  std::string control_error;
  std::thread control([&] {
    const auto set = [&](int c, int v) {
      const std::string value = std::to_string(v) + "," + std::to_string(v);
      const ProgramResult r = run_program(
          {program("velgor-ctl"), "-c", std::to_string(c), "set", "Master Playback Volume", value},
          driver.socket_path(), 30);
      if (r.exit_code() != 0) control_error = r.err;
      return r.exit_code() == 0;
    };
    for (int i = 0; !done && control_error.empty() && i < 10000; ++i) {
      if (set(i % kCards, (i / kCards) % 2 ? kHigh : kLow)) ++changes;
    }
    for (int c = 0; c < kCards; ++c) set(c, kHigh);
  });
  for (auto& t : players) t.join();
  done = true;
  control.join();
  ASSERT_TRUE(control_error.empty()) << control_error;
  EXPECT_GE(changes, kCards);
  EXPECT_GE(waiter.result(), 1);
  for (int p = 0; p < kPlayers; ++p) ASSERT_EQ(played[size_t(p)].exit_code(), 0) << p << ": " << played[size_t(p)].err;

  // Each recording is one player's: the same length, and every sample as the
  // player wrote it or as the low volume scales it.
  const auto low = [&](int16_t x) { return int16_t(std::llround(double(x) * (double(kLow) / double(kHigh)))); };
  const std::vector<std::string> recordings = wavs_in(out.path());
  ASSERT_EQ(recordings.size(), size_t(kPlayers));
  std::vector<bool> matched(kPlayers, false);
  size_t scaled = 0;
  for (const std::string& name : recordings) {
    std::string error;
    const Samples got = read_wav(out.path() + "/" + name, error);
    ASSERT_TRUE(error.empty()) << name << ": " << error;
    int whose = -1;
    for (int p = 0; p < kPlayers && whose < 0; ++p) {
      const auto& in = inputs[size_t(p)];
      if (matched[size_t(p)] || got.data.size() != in.size()) continue;
      bool fits = true;
      size_t low_here = 0;
      for (size_t i = 0; i < in.size() && fits; ++i) {
        const bool as_is = got.data[i] == in[i];
        fits = as_is || got.data[i] == low(in[i]);
        low_here += !as_is;
      }
      if (fits) {
        whose = p;
        scaled += low_here;
      }
    }
    ASSERT_GE(whose, 0) << name << " is no player's samples at either volume";
    matched[size_t(whose)] = true;
  }
  // The volume changes reached the streams while they played.
  EXPECT_GT(scaled, 0u);
}

}  // namespace
}  // namespace velgor::testing
