// velgor-driver serving a real sound server through alsa-lib: a headless
// PulseAudio with a null sink and a null source, reached as `--card
// alsa:pulse`, beside an emulated card. The library and the programs are
// the real ones, unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "harness.h"
#include "wavfile/wav.h"

namespace velgor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string program(const char* name) { return std::filesystem::path(driver_binary()).parent_path() / name; }

// 16-bit stereo noise at 48 kHz: no stretch of it repeats, so where a
// recording starts in it can be found.
std::vector<int16_t> noise(size_t frames) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> d(-20000, 20000);
  std::vector<int16_t> s(frames * 2);
  for (auto& x : s) x = int16_t(d(gen) | 1);  // never 0: the first frame is found
  return s;
}

void write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  const auto h = wav::header(wav::kTagPcm, 2, 48000, 16, samples.size() * 2);
  out.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

struct Recording {
  wav::Layout layout;
  std::vector<int16_t> samples;
};

Recording read_wav(const std::string& path) {
  Recording r;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return r;
  std::string error;
  if (wav::read_layout(f, r.layout, error)) {
    r.samples.resize(size_t(r.layout.present_bytes / 2));
    std::fseek(f, long(r.layout.data_offset), SEEK_SET);
    r.samples.resize(std::fread(r.samples.data(), 2, r.samples.size(), f));
  }
  std::fclose(f);
  return r;
}

std::vector<int16_t> as_samples(const std::string& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

class HostCardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ready()) << "the PulseAudio test server did not start:\n" << pulse.log();
    ASSERT_TRUE(driver.ready()) << driver.output();
  }
  ProgramResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), program("velgor-ctl"));
    return run_program(args, driver.socket_path());
  }

  PulseServer pulse;  // first: the driver opens it
  TempDir files;
  DriverProcess driver{{"--card", "alsa:pulse", "--card", write_value_card(files.path())}};
};

TEST_F(HostCardE2E, TheCardIsTheServersAndSettingMasterMovesTheSink) {
  const ProgramResult cards = ctl({"cards"});
  EXPECT_EQ(cards.exit_code(), 0) << cards.err;
  EXPECT_NE(cards.out.find("card 0: PulseAudio\n  driver: PulseAudio plug\n  chip family: 0\n"), std::string::npos)
      << cards.out;
  EXPECT_NE(cards.out.find("pcm 0: 'pulse' playback=2 capture=2"), std::string::npos) << cards.out;
  const ProgramResult list = ctl({"list"});
  EXPECT_NE(list.out.find("name='Master Playback Volume',index=0\n  type=integer,values=2,min=0,max=65536\n"),
            std::string::npos)
      << list.out;

  const ProgramResult set = ctl({"set", "Master Playback Volume", "30000,40000"});
  ASSERT_EQ(set.exit_code(), 0) << set.err;
  const ProgramResult vol = pulse.pactl({"get-sink-volume", "velgor_sink"});
  EXPECT_NE(vol.out.find("front-left: 30000 /"), std::string::npos) << vol.out;
  EXPECT_NE(vol.out.find("front-right: 40000 /"), std::string::npos) << vol.out;

  // Out of range: refused, and the sink keeps its volume.
  EXPECT_EQ(ctl({"set", "Master Playback Volume", "65537"}).exit_code(), 1);
  EXPECT_NE(pulse.pactl({"get-sink-volume", "velgor_sink"}).out.find("front-left: 30000 /"), std::string::npos);
  EXPECT_EQ(ctl({"set", "Master Playback Switch", "off"}).exit_code(), 0);
  EXPECT_NE(pulse.pactl({"get-sink-mute", "velgor_sink"}).out.find("Mute: yes"), std::string::npos);
}

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

TEST_F(HostCardE2E, AChangeMadeWithPactlEndsAPendingWaitAtOnce) {
  auto waiter = std::async(std::launch::async, [&] {
    return run_with_library(driver.socket_path(), [](const LibApi& api) {
      const int32_t r = api.velgor_mixer_wait(0, 10000);
      return std::to_string(r) + " " + std::to_string(monotonic_us());
    });
  });
  std::this_thread::sleep_for(500ms);  // the wait is parked by now
  ASSERT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "the wait ended before any change";
  ASSERT_EQ(pulse.pactl({"set-sink-volume", "velgor_sink", "16384"}).exit_code(), 0);
  const int64_t changed = monotonic_us();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  const ChildResult r = waiter.get();
  ASSERT_TRUE(r.exited_ok()) << r.output;
  int32_t result = 0;
  long long ended = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "%d %lld", &result, &ended), 2) << r.output;
  EXPECT_GT(result, 0);
  EXPECT_LT(ended - changed, 100'000) << "the wait ended " << (ended - changed) / 1000 << " ms after pactl";

  const ProgramResult get = ctl({"get", "Master Playback Volume"});
  EXPECT_NE(get.out.find("values=16384,16384"), std::string::npos) << get.out;
}

TEST_F(HostCardE2E, PlayingReachesTheSinkSampleForSample) {
  const std::vector<int16_t> sound = noise(48000);
  const std::string file = files.path() + "/noise.wav";
  write_wav(file, sound);
  ASSERT_EQ(pulse.pactl({"set-sink-volume", "velgor_sink", "100%"}).exit_code(), 0);
  auto monitor = std::async(std::launch::async, [] {
    return run_program({"/usr/bin/timeout", "5", "/usr/bin/parec", "--latency-msec=10", "-d", "velgor_sink.monitor",
                        "--format=s16le", "--rate=48000", "--channels=2", "--raw"},
                       "", 30);
  });
  // Play once the recorder listens.
  const auto give_up = Clock::now() + 10s;
  while (pulse.pactl({"list", "short", "source-outputs"}).out.empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  const ProgramResult play = run_program({program("velgor-play"), "-c", "0", file}, driver.socket_path());
  ASSERT_EQ(play.exit_code(), 0) << play.err << driver.output();
  const std::vector<int16_t> heard = as_samples(monitor.get().out);

  // The sink starts with a little of the stream lost as it wakes; from the
  // first sound on, every sample is the file's.
  size_t first = 0;
  while (first < heard.size() && heard[first] == 0) ++first;
  first -= first % 2;
  ASSERT_LT(first + 32, heard.size()) << "the sink heard nothing\n" << play.out << play.err << driver.output()
                                       << pulse.log();
  size_t at = 0;
  while (at + 32 <= sound.size() && !std::equal(sound.begin() + ptrdiff_t(at), sound.begin() + ptrdiff_t(at + 32),
                                                heard.begin() + ptrdiff_t(first))) {
    at += 2;
  }
  ASSERT_LT(at, sound.size() / 10) << "the first sound heard is not the file's start";
  const size_t n = sound.size() - at;
  ASSERT_GE(heard.size() - first, n) << "the end of the file was not heard";
  size_t wrong = 0, first_wrong = n;
  for (size_t k = 0; k < n; ++k) {
    if (heard[first + k] == sound[at + k]) continue;
    ++wrong;
    first_wrong = std::min(first_wrong, k);
  }
  EXPECT_EQ(wrong, 0u) << "of " << n << " samples from sample " << at << "; the first wrong one is sample "
                       << at + first_wrong;
}

TEST_F(HostCardE2E, RecordingsComeFromTheServersSource) {
  ASSERT_EQ(pulse.pactl({"set-default-source", "velgor_source"}).exit_code(), 0);
  const std::string file = files.path() + "/rec.wav";
  const auto started = Clock::now();
  const ProgramResult rec =
      run_program({program("velgor-play"), "-c", "0", "--record", file, "--duration", "1"}, driver.socket_path());
  const auto took = Clock::now() - started;
  ASSERT_EQ(rec.exit_code(), 0) << rec.err << driver.output();
  const Recording r = read_wav(file);
  EXPECT_EQ(r.layout.rate, 48000u);
  EXPECT_EQ(r.layout.channels, 2u);
  // A second of the null source's silence, paced by the server's clock.
  EXPECT_NEAR(double(r.samples.size()), 96000.0, 4800.0);
  EXPECT_TRUE(std::all_of(r.samples.begin(), r.samples.end(), [](int16_t s) { return s == 0; }));
  EXPECT_GE(took, 900ms);

  // From the sink's monitor: what is played there comes back.
  ASSERT_EQ(pulse.pactl({"set-default-source", "velgor_sink.monitor"}).exit_code(), 0);
  const std::string tone = files.path() + "/tone.wav";
  auto player = std::async(std::launch::async, [&] {
    return run_program({program("velgor-play"), "-c", "0", "--tone", "440", "--duration", "3"}, driver.socket_path());
  });
  std::this_thread::sleep_for(300ms);
  const ProgramResult back =
      run_program({program("velgor-play"), "-c", "0", "--record", tone, "--duration", "1"}, driver.socket_path());
  player.get();
  ASSERT_EQ(back.exit_code(), 0) << back.err;
  const Recording t = read_wav(tone);
  int loud = 0;
  for (const int16_t s : t.samples) loud += std::abs(s) > 1000;
  EXPECT_GT(loud, int(t.samples.size() / 4)) << "the tone did not come back";
}

TEST_F(HostCardE2E, TheServerEndingMidPlayEndsThePlayerAndTheOtherCardGoesOn) {
  const std::string file = files.path() + "/long.wav";
  write_wav(file, noise(48000 * 6));
  auto player = std::async(std::launch::async, [&] {
    return run_program({program("velgor-play"), "-c", "0", file}, driver.socket_path(), 30);
  });
  auto waiter = std::async(std::launch::async, [&] {
    return run_with_library(driver.socket_path(), [](const LibApi& api) {
      return std::to_string(api.velgor_mixer_wait(0, 20000));
    });
  });
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(player.wait_for(0s), std::future_status::timeout) << "the player ended early";
  pulse.kill_now();
  const auto killed = Clock::now();

  ASSERT_EQ(player.wait_for(5s), std::future_status::ready) << "the player hangs";
  const ProgramResult play = player.get();
  EXPECT_LT(Clock::now() - killed, 1500ms);
  EXPECT_NE(play.exit_code(), 0);
  EXPECT_NE(play.err.find("the sound device is gone"), std::string::npos) << play.err;
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the mixer wait hangs";
  const ChildResult w = waiter.get();
  EXPECT_LT(std::atoi(w.output.c_str()), 0) << w.output;

  // The emulated card is served as before, and the lost card says so.
  const ProgramResult other = ctl({"-c", "1", "set", "Master Playback Volume", "7"});
  EXPECT_EQ(other.exit_code(), 0) << other.err;
  const ChildResult again = run_with_library(driver.socket_path(), [](const LibApi& api) {
    return std::to_string(api.velgor_mixer_wait(0, 5000));
  });
  EXPECT_EQ(again.output, "-19");  // no such device any more, at once
  EXPECT_NE(driver.output().find("card 0 (alsa:pulse) is gone"), std::string::npos) << driver.output();
}

}  // namespace
}  // namespace velgor::testing
