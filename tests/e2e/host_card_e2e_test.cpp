// velgor-driver serving real sound servers through alsa-lib, beside an
// emulated card: every case runs on a headless PulseAudio (`--card
// alsa:pulse`) and on a headless PipeWire through its own ALSA plugins
// (`--card alsa:pipewire`), each with a null sink and a null source. The
// library and the programs are the real ones, unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "harness.h"
#include "sound_server.h"
#include "velgor.h"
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

void write_wav(const std::string& path, const std::vector<int16_t>& samples, uint16_t channels = 2,
               uint32_t rate = 48000) {
  std::ofstream out(path, std::ios::binary);
  const auto h = wav::header(wav::kTagPcm, channels, rate, 16, samples.size() * 2);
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

// What the driver's card says of each server.
struct ServerCase {
  ServerKind kind;
  const char* card_info;  // the head of `velgor-ctl cards`
  const char* pcm;        // its PCM line
};

const ServerCase kServers[] = {
    {ServerKind::pulseaudio, "card 0: PulseAudio\n  driver: PulseAudio plug\n  chip family: 0\n",
     "pcm 0: 'pulse' playback=2 capture=2"},
    {ServerKind::pipewire, "card 0: PipeWire\n  driver: PW plugin\n  chip family: 0\n",
     "pcm 0: 'pipewire' playback=2 capture=2"},
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << server_name(c.kind); }

class HostCardE2E : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    if (!server.missing().empty()) GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.ready()) << "the " << server_name(server.kind()) << " test server did not start:\n"
                                << server.log();
    driver.emplace(std::vector<std::string>{"--card", server.card(), "--card", write_value_card(files.path())});
    ASSERT_TRUE(driver->ready()) << driver->output();
  }
  ProgramResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), program("velgor-ctl"));
    return run_program(args, driver->socket_path());
  }

  SoundServer server{GetParam().kind};  // first: the driver opens it
  TempDir files;
  std::optional<DriverProcess> driver;
};

INSTANTIATE_TEST_SUITE_P(Servers, HostCardE2E, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerCase>& param_info) {
                           return std::string(server_name(param_info.param.kind));
                         });

TEST_P(HostCardE2E, TheCardIsTheServersAndSettingMasterMovesTheSink) {
  const ProgramResult cards = ctl({"cards"});
  EXPECT_EQ(cards.exit_code(), 0) << cards.err;
  EXPECT_NE(cards.out.find(GetParam().card_info), std::string::npos) << cards.out;
  EXPECT_NE(cards.out.find(GetParam().pcm), std::string::npos) << cards.out;
  const ProgramResult list = ctl({"list"});
  EXPECT_NE(list.out.find("name='Master Playback Volume',index=0\n  type=integer,values=2,min=0,max=65536\n"),
            std::string::npos)
      << list.out;

  const ProgramResult set = ctl({"set", "Master Playback Volume", "30000,40000"});
  ASSERT_EQ(set.exit_code(), 0) << set.err;
  const ProgramResult vol = server.pactl({"get-sink-volume", "velgor_sink"});
  EXPECT_NE(vol.out.find("front-left: 30000 /"), std::string::npos) << vol.out;
  EXPECT_NE(vol.out.find("front-right: 40000 /"), std::string::npos) << vol.out;

  // Out of range: refused, and the sink keeps its volume.
  EXPECT_EQ(ctl({"set", "Master Playback Volume", "65537"}).exit_code(), 1);
  EXPECT_NE(server.pactl({"get-sink-volume", "velgor_sink"}).out.find("front-left: 30000 /"), std::string::npos);
  EXPECT_EQ(ctl({"set", "Master Playback Switch", "off"}).exit_code(), 0);
  EXPECT_NE(server.pactl({"get-sink-mute", "velgor_sink"}).out.find("Mute: yes"), std::string::npos);
}

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

TEST_P(HostCardE2E, AChangeMadeWithPactlEndsAPendingWaitAtOnce) {
  auto waiter = std::async(std::launch::async, [&] {
    return run_with_library(driver->socket_path(), [](const LibApi& api) {
      const int32_t r = api.velgor_mixer_wait(0, 10000);
      return std::to_string(r) + " " + std::to_string(monotonic_us());
    });
  });
  std::this_thread::sleep_for(500ms);  // the wait is parked by now
  ASSERT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "the wait ended before any change";
  ASSERT_EQ(server.pactl({"set-sink-volume", "velgor_sink", "16384"}).exit_code(), 0);
  const int64_t changed = monotonic_us();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  const ChildResult r = waiter.get();
  ASSERT_TRUE(r.exited_ok()) << r.output;
  int32_t result = 0;
  long long ended = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "%d %lld", &result, &ended), 2) << r.output;
  EXPECT_GT(result, 0);
  // The change arrives as the server's event; a second leaves room for a slowed
  // (sanitizer-built, two-core) driver, where up to 300 ms were measured.
  EXPECT_LT(ended - changed, 1'000'000) << "the wait ended " << (ended - changed) / 1000 << " ms after pactl";

  const ProgramResult get = ctl({"get", "Master Playback Volume"});
  EXPECT_NE(get.out.find("values=16384,16384"), std::string::npos) << get.out;
}

// How many of `sound`'s samples from `at` on differ from `heard`'s from
// `first` on, and which is the first of them.
std::string differences(const std::vector<int16_t>& heard, size_t first, const std::vector<int16_t>& sound,
                        size_t at) {
  const size_t n = sound.size() - at;
  if (heard.size() - first < n) return "the end of the sound was not heard";
  size_t wrong = 0, first_wrong = n;
  for (size_t k = 0; k < n; ++k) {
    if (heard[first + k] == sound[at + k]) continue;
    ++wrong;
    first_wrong = std::min(first_wrong, k);
  }
  if (wrong == 0) return "";
  return std::to_string(wrong) + " of " + std::to_string(n) + " samples from sample " + std::to_string(at) +
         " differ; the first is sample " + std::to_string(at + first_wrong);
}

TEST_P(HostCardE2E, PlayingReachesTheSinkSampleForSample) {
  if (const std::string why = sink_comparison_unreliable(server.kind()); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int16_t> sound = noise(48000);
  const std::string file = files.path() + "/noise.wav";
  write_wav(file, sound);
  ASSERT_EQ(server.pactl({"set-sink-volume", "velgor_sink", "100%"}).exit_code(), 0);
  SinkMonitor monitor(server, files.path() + "/heard.raw", 5);
  const ProgramResult play = run_program({program("velgor-play"), "-c", "0", file}, driver->socket_path());
  ASSERT_EQ(play.exit_code(), 0) << play.err << driver->output();
  const std::vector<int16_t> heard = monitor.samples();

  const auto from = heard_from(heard, sound);
  ASSERT_TRUE(from) << "the sink did not hear the file's start\n" << play.out << play.err << driver->output()
                    << server.log();
  EXPECT_EQ(differences(heard, from->first, sound, from->second), "");
}

// In the child: writes `frames` frames of `sound` from frame `from` on,
// waiting for room; "" or what failed.
std::string write_frames(const LibApi& api, velgor_pcm* pcm, const std::vector<int16_t>& sound, size_t from,
                         size_t frames) {
  const auto* data = reinterpret_cast<const unsigned char*>(sound.data() + from * 2);
  const auto bytes = int32_t(frames * 4);
  for (int32_t done = 0, guard = 0; done < bytes && guard < 10000; ++guard) {
    const int32_t r = api.velgor_pcm_write(pcm, data + done, bytes - done);
    if (r > 0) done += r;
    else if (r == VELGOR_EAGAIN || r == 0) api.velgor_pcm_wait(pcm, 1000);
    else return "write: " + std::to_string(r);
  }
  return "";
}

// A paused stream holds what it has: nothing plays, nothing moves, a wait
// for room times out; resumed, it goes on from where it stopped and plays
// on (more than its buffer and the device hold), and the sink hears the
// whole sound with a silence where the pause was.
TEST_P(HostCardE2E, APausedStreamHoldsItsPlaceAndResumesWhereItStopped) {
  if (const std::string why = sink_comparison_unreliable(server.kind()); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int16_t> sound = noise(48000 * 2);
  ASSERT_EQ(server.pactl({"set-sink-volume", "velgor_sink", "100%"}).exit_code(), 0);
  SinkMonitor monitor(server, files.path() + "/heard.raw", 7);
  const ChildResult r = run_with_library(driver->socket_path(), [&](const LibApi& api) -> std::string {
    velgor_pcm* pcm = nullptr;
    if (const int32_t e = api.velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm); e != 0) return "open: " + std::to_string(e);
    if (const int32_t e = api.velgor_pcm_prepare(pcm); e < 0) return "prepare: " + std::to_string(e);
    // Half the sound, and the buffer full.
    if (std::string e = write_frames(api, pcm, sound, 0, 24000); !e.empty()) return e;
    if (const int32_t e = api.velgor_pcm_pause(pcm); e != 0) return "pause: " + std::to_string(e);
    snd_pcm_status before{}, after{};
    api.velgor_pcm_status(pcm, &before);
    const int32_t waited = api.velgor_pcm_wait(pcm, 300);
    std::this_thread::sleep_for(300ms);
    api.velgor_pcm_status(pcm, &after);
    std::string out;
    if (before.state != SND_PCM_STATE_PAUSED) out += "paused, the state is " + std::to_string(before.state) + "; ";
    if (after.hw_ptr != before.hw_ptr || after.delay != before.delay || after.avail != before.avail) {
      out += "it moved while paused: hw " + std::to_string(before.hw_ptr) + " to " + std::to_string(after.hw_ptr) +
             ", delay " + std::to_string(before.delay) + " to " + std::to_string(after.delay) + "; ";
    }
    if (waited != VELGOR_ETIMEDOUT) out += "a wait while paused gave " + std::to_string(waited) + "; ";
    if (const int32_t e = api.velgor_pcm_resume(pcm); e != 0) out += "resume: " + std::to_string(e) + "; ";
    if (std::string e = write_frames(api, pcm, sound, 24000, 72000); !e.empty()) out += e;
    if (const int32_t e = api.velgor_pcm_close(pcm); e != 0) out += "close: " + std::to_string(e);
    return out;
  });
  ASSERT_TRUE(r.exited_ok()) << r.output << driver->output();
  EXPECT_EQ(r.output, "");
  const std::vector<int16_t> heard = monitor.samples();

  const auto from = heard_from(heard, sound);
  ASSERT_TRUE(from) << "the sink did not hear the sound's start\n" << driver->output() << server.log();
  // Before the pause, the sound from its start; then a silence of more than
  // the pause's 0.6 s less the device's period; then the rest to its end.
  // The server is not exact to the frame where it corks a stream mid-play
  // (its monitor may hear tens of frames twice, or miss as many): the rest
  // starts within that of where the sound stopped, not a device period or a
  // buffer away.
  std::vector<int16_t> sounding(heard.begin() + ptrdiff_t(from->first), heard.end());
  const auto silence = std::search_n(sounding.begin(), sounding.end(), 48000 * 2 * 4 / 10, int16_t{0});
  ASSERT_NE(silence, sounding.end()) << "no pause was heard";
  const size_t before = size_t(silence - sounding.begin());
  ASSERT_EQ(before % 2, 0u);
  std::vector<int16_t> rest(silence, sounding.end());
  rest.erase(rest.begin(), std::find_if(rest.begin(), rest.end(), [](int16_t x) { return x != 0; }));
  ASSERT_GT(rest.size(), 32u) << "nothing was heard after the pause";
  const std::vector<int16_t> played_before(sounding.begin(), silence);
  const std::vector<int16_t> head(sound.begin(), sound.begin() + ptrdiff_t(from->second + before));
  EXPECT_EQ(differences(played_before, 0, head, from->second), "");
  const auto again = std::search(sound.begin(), sound.end(), rest.begin(), rest.begin() + 32);
  ASSERT_NE(again, sound.end()) << "what was heard after the pause is not the sound's";
  const size_t resumed_at = size_t(again - sound.begin());
  const size_t stopped_at = from->second + before;
  EXPECT_LE(resumed_at, stopped_at + 2 * 480) << "sound was lost at the pause";
  EXPECT_GE(resumed_at + 2 * 480, stopped_at) << "the stream went back at the resume";
  EXPECT_EQ(differences(rest, 0, sound, resumed_at), "");
}

TEST_P(HostCardE2E, RecordingsComeFromTheServersSource) {
  ASSERT_EQ(server.pactl({"set-default-source", "velgor_source"}).exit_code(), 0);
  const std::string file = files.path() + "/rec.wav";
  const auto started = Clock::now();
  const ProgramResult rec =
      run_program({program("velgor-play"), "-c", "0", "--record", file, "--duration", "1"}, driver->socket_path());
  const auto took = Clock::now() - started;
  ASSERT_EQ(rec.exit_code(), 0) << rec.err << driver->output();
  const Recording r = read_wav(file);
  EXPECT_EQ(r.layout.rate, 48000u);
  EXPECT_EQ(r.layout.channels, 2u);
  // A second of the null source's silence, paced by the server's clock.
  EXPECT_NEAR(double(r.samples.size()), 96000.0, 4800.0);
  EXPECT_TRUE(std::all_of(r.samples.begin(), r.samples.end(), [](int16_t s) { return s == 0; }));
  EXPECT_GE(took, 900ms);

  // From the sink's monitor: what is played there comes back.
  ASSERT_EQ(server.pactl({"set-default-source", "velgor_sink.monitor"}).exit_code(), 0);
  const std::string tone = files.path() + "/tone.wav";
  auto player = std::async(std::launch::async, [&] {
    return run_program({program("velgor-play"), "-c", "0", "--tone", "440", "--duration", "3"}, driver->socket_path());
  });
  std::this_thread::sleep_for(300ms);
  const ProgramResult back =
      run_program({program("velgor-play"), "-c", "0", "--record", tone, "--duration", "1"}, driver->socket_path());
  player.get();
  ASSERT_EQ(back.exit_code(), 0) << back.err << driver->output();
  const Recording t = read_wav(tone);
  int loud = 0;
  for (const int16_t s : t.samples) loud += std::abs(s) > 1000;
  EXPECT_GT(loud, int(t.samples.size() / 4)) << "the tone did not come back";
}

// How soon a server's end is noticed: a pending wait on its card has ended
// and a program playing on it has ended saying why. The worst measured is
// under two thirds of it: ThreadSanitizer, two cores, six tests at once.
constexpr auto kNoticed = 1000ms;

TEST_P(HostCardE2E, TheServerEndingMidPlayEndsThePlayerAndTheOtherCardGoesOn) {
  const std::string file = files.path() + "/long.wav";
  write_wav(file, noise(48000 * 6));
  auto player = std::async(std::launch::async, [&] {
    return run_program({program("velgor-play"), "-c", "0", file}, driver->socket_path(), 30);
  });
  // A program, not the library in a child of this process: the player's
  // thread runs beside it (see run_with_library).
  auto waiter = std::async(std::launch::async, [&] { return ctl({"wait", "20000"}); });
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(player.wait_for(0s), std::future_status::timeout) << "the player ended early";
  server.kill_now();
  const auto killed = Clock::now();

  ASSERT_EQ(player.wait_for(5s), std::future_status::ready) << "the player hangs\n" << driver->output();
  const ProgramResult play = player.get();
  EXPECT_LT(Clock::now() - killed, kNoticed);
  EXPECT_NE(play.exit_code(), 0);
  EXPECT_NE(play.err.find("the sound device is gone"), std::string::npos) << play.err;
  ASSERT_EQ(waiter.wait_until(killed + kNoticed), std::future_status::ready) << "the mixer wait did not end";
  const ProgramResult w = waiter.get();
  EXPECT_EQ(w.exit_code(), 1);
  EXPECT_NE(w.err.find("card 0 is gone"), std::string::npos) << w.out << w.err;

  // The emulated card is served as before, and the lost card says so.
  const ProgramResult other = ctl({"-c", "1", "set", "Master Playback Volume", "7"});
  EXPECT_EQ(other.exit_code(), 0) << other.err;
  const ChildResult again = run_with_library(driver->socket_path(), [](const LibApi& api) {
    return std::to_string(api.velgor_mixer_wait(0, 5000));
  });
  EXPECT_EQ(again.output, std::to_string(VELGOR_ENODEV));  // no such device any more, at once
  EXPECT_NE(driver->output().find("card 0 (" + server.card() + ") is gone"), std::string::npos) << driver->output();
}


// A card that plays what it is given as it is: no volume to scale it, the
// sink's own format, so its recording is what the library sent.
std::string write_plain_card(const std::string& dir) {
  const std::string path = dir + "/plain.json";
  std::ofstream(path) << R"({"driver": "Plain", "name": "Plain Card", "controls": [
      {"name": "Capture Source", "type": "enumerated", "count": 1, "items": ["Mic", "Line"], "value": [0]}],
    "pcms": [{"name": "Front", "playback": {"min_channels": 1, "max_channels": 2, "rates": [48000]}}]})";
  return path;
}

std::vector<int16_t> without_silence_around(std::vector<int16_t> s) {
  while (s.size() >= 2 && s[s.size() - 1] == 0 && s[s.size() - 2] == 0) s.resize(s.size() - 2);
  size_t first = 0;
  while (first + 1 < s.size() && s[first] == 0 && s[first + 1] == 0) first += 2;
  s.erase(s.begin(), s.begin() + ptrdiff_t(first));
  return s;
}

// A server's card beside an emulated card that records what it plays.
class HostCardPlayout : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    if (!server.missing().empty()) GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.ready()) << server.log();
    serve(server.card());
  }
  // The driver with `host_card` as card 0 and the emulated card as card 1.
  void serve(const std::string& host_card) {
    driver.reset();
    driver.emplace(std::vector<std::string>{"--card", host_card, "--card", write_plain_card(files.path()),
                                            "--record-dir", recordings.path()});
    ASSERT_TRUE(driver->ready()) << driver->output();
  }
  ProgramResult play(int card, const std::string& file) {
    return run_program({program("velgor-play"), "-c", std::to_string(card), file}, driver->socket_path(), 60);
  }
  // Sounds of `channels` at `rate` of every length: see the cases below.
  void plays_whole(uint16_t channels, uint32_t rate = 48000);
  // What the emulated card recorded of its last stream, once it holds
  // `frames` stereo frames (the file is complete once the driver has seen
  // the player's connection close).
  std::vector<int16_t> last_recording(size_t frames) {
    const auto give_up = Clock::now() + 5s;
    std::vector<int16_t> samples;
    do {
      std::string newest;
      for (const auto& e : std::filesystem::directory_iterator(recordings.path())) {
        if (e.path().string() > newest) newest = e.path().string();
      }
      samples = read_wav(newest).samples;
      if (samples.size() >= frames * 2) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < give_up);
    return samples;
  }

  SoundServer server{GetParam().kind};
  TempDir files;
  TempDir recordings;
  std::optional<DriverProcess> driver;
};

INSTANTIATE_TEST_SUITE_P(Servers, HostCardPlayout, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerCase>& p) { return server_name(p.param.kind); });

// Sounds of every length, from a click to seconds, native stereo, mono the
// library widens to the device's stereo, and 44.1 kHz sounds it converts
// to the device's 48 kHz: the emulated card (48 kHz only) records each one
// whole, and the sink hears the same samples from the first frame to the
// last. Each sound starts after a tenth of a second of silence: a sink
// loses a few milliseconds of a stream as it wakes (aplay's as well).
void HostCardPlayout::plays_whole(uint16_t channels, uint32_t rate) {
  if (const std::string why = sink_comparison_unreliable(server.kind()); !why.empty()) GTEST_SKIP() << why;
  const size_t period = rate / 10;  // the device's period, a tenth of a second, in the sound's frames
  const auto at_48k = [rate](size_t frames) { return frames * 48000 / rate; };
  ASSERT_EQ(server.pactl({"set-sink-volume", kSinkName, "100%"}).exit_code(), 0);
  for (const size_t frames : {size_t{1}, period / 10, period - 1, period, period + 1, 3 * period + 1,
                              size_t{2 * rate + 17}}) {
    SCOPED_TRACE(std::to_string(frames) + " frames of " + std::to_string(channels) + " channels at " +
                 std::to_string(rate) + " Hz");
    const std::string file = files.path() + "/sound.wav";
    std::vector<int16_t> samples(period * channels, 0);
    const std::vector<int16_t> sound = noise(frames);  // stereo; mono takes its left
    for (size_t f = 0; f < frames; ++f) {
      for (uint16_t ch = 0; ch < channels; ++ch) samples.push_back(sound[f * 2 + ch]);
    }
    write_wav(file, samples, channels, rate);
    const ProgramResult emulated = play(1, file);
    ASSERT_EQ(emulated.exit_code(), 0) << emulated.err << driver->output();
    const std::vector<int16_t> expected = without_silence_around(last_recording(at_48k(period + frames)));
    // Whole on the emulated card: stereo at 48 kHz as written; mono
    // widened and other rates converted, each frame there (the filter may
    // add frames of its own before and after).
    if (channels == 2 && rate == 48000) {
      EXPECT_EQ(differences(expected, 0, sound, 0), "") << "on the emulated card";
    } else {
      EXPECT_GE(expected.size(), at_48k(frames) * 2) << "on the emulated card";
    }
    SinkMonitor monitor(server, files.path() + "/heard.raw", 2 + int(frames / rate));
    const ProgramResult host = play(0, file);
    ASSERT_EQ(host.exit_code(), 0) << host.err << driver->output();
    EXPECT_EQ(host.err.find("underrun"), std::string::npos) << host.err;
    const std::vector<int16_t> heard = without_silence_around(monitor.samples());
    EXPECT_EQ(heard.size(), expected.size()) << "samples heard";
    EXPECT_EQ(differences(heard, 0, expected, 0), "");
  }
}

TEST_P(HostCardPlayout, EveryFrameWrittenIsHeardWhateverTheLength) { plays_whole(2); }

TEST_P(HostCardPlayout, EveryFrameOfAConvertedStreamIsHeardWhateverTheLength) {
  plays_whole(1);
}

// Through a device of the server that takes 48 kHz only, the library
// converts a 44.1 kHz sound's rate (and a mono one's channels) itself.
TEST_P(HostCardPlayout, EveryFrameOfARateConvertedStreamIsHeardWhateverTheLength) {
  const std::string card = server.fixed_rate_card();
  if (card.empty()) GTEST_SKIP() << server_name(server.kind()) << " takes 44.1 kHz itself: nothing to convert";
  serve(card);
  const ChildResult rates = run_with_library(driver->socket_path(), [](const LibApi& api) {
    pcm_instance_caps caps[4]{};
    if (api.velgor_get_pcm_instances(0) != 1 || api.velgor_pcm_get_caps(0, caps) != 0) return std::string("no caps");
    return std::to_string(caps[0].playback.rate_min) + "-" + std::to_string(caps[0].playback.rate_max);
  });
  ASSERT_EQ(rates.output, "48000-48000") << "the device takes other rates than 48 kHz itself";
  for (const uint16_t channels : {uint16_t{2}, uint16_t{1}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    plays_whole(channels, 44100);
  }
}

// How a server's end reaches the driver: killed while idle, during a
// mixer wait, during a play, or hung (stopped) during a control write. The
// driver notices within a second (a hung call: within its deadline), the
// lost card's programs end saying why, and the other card answers
// throughout, also while the hung card's write still waits for its plugin.
enum class Loss { Idle, DuringAWait, DuringAPlay, HungDuringAWrite };

const char* loss_name(Loss loss) {
  switch (loss) {
    case Loss::Idle: return "Idle";
    case Loss::DuringAWait: return "DuringAWait";
    case Loss::DuringAPlay: return "DuringAPlay";
    case Loss::HungDuringAWrite: return "HungDuringAWrite";
  }
  return "";
}

class HostCardLoss : public ::testing::TestWithParam<std::tuple<ServerCase, Loss>> {
 protected:
  void SetUp() override {
    if (!server.missing().empty()) GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.ready()) << server.log();
    driver.emplace(std::vector<std::string>{"--card", server.card(), "--card", write_value_card(files.path())});
    ASSERT_TRUE(driver->ready()) << driver->output();
  }
  ProgramResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), program("velgor-ctl"));
    return run_program(args, driver->socket_path());
  }
  bool said(const std::string& what, Clock::duration within) {
    const auto give_up = Clock::now() + within;
    while (driver->output().find(what) == std::string::npos && Clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return driver->output().find(what) != std::string::npos;
  }

  SoundServer server{std::get<0>(GetParam()).kind};
  TempDir files;
  std::optional<DriverProcess> driver;
};

TEST_P(HostCardLoss, IsNoticedWithoutARequestAndTheOtherCardGoesOn) {
  const Loss loss = std::get<1>(GetParam());
  const std::string file = files.path() + "/long.wav";
  write_wav(file, noise(48000 * 8));
  // The other card, asked again and again: the longest it took to answer,
  // and how many answers came while the hung card's write had none.
  std::atomic<bool> done{false};
  std::atomic<bool> write_pending{false};
  struct Other {
    Clock::duration longest{};
    int failed = 0;
    int answered_while_write_pending = 0;
  };
  auto other = std::async(std::launch::async, [&] {
    Other o;
    while (!done) {
      const auto t = Clock::now();
      const bool pending_before = write_pending;
      o.failed += ctl({"-c", "1", "get", "Master Playback Volume"}).exit_code() != 0;
      o.answered_while_write_pending += pending_before && write_pending;
      o.longest = std::max(o.longest, Clock::now() - t);
      std::this_thread::sleep_for(50ms);
    }
    return o;
  });
  // A failed assertion returns early: the other card's asker stops then too.
  const struct StopAsking {
    std::atomic<bool>& done;
    ~StopAsking() { done = true; }
  } stop_asking{done};
  std::future<ProgramResult> program_run;
  if (loss == Loss::DuringAWait) program_run = std::async(std::launch::async, [&] { return ctl({"wait", "20000"}); });
  if (loss == Loss::DuringAPlay) {
    program_run = std::async(std::launch::async, [&] {
      return run_program({program("velgor-play"), "-c", "0", file}, driver->socket_path(), 30);
    });
  }
  std::this_thread::sleep_for(800ms);
  if (program_run.valid()) {
    ASSERT_EQ(program_run.wait_for(0s), std::future_status::timeout) << "it ended early";
  }
  std::future<ProgramResult> write;
  if (loss == Loss::HungDuringAWrite) {
    server.freeze();
    write_pending = true;
    write = std::async(std::launch::async, [&] {
      ProgramResult r = ctl({"set", "Master Playback Volume", "100,100"});
      write_pending = false;
      return r;
    });
  } else {
    server.kill_now();
  }
  const auto ended = Clock::now();
  // A hung plugin: its deadline of two seconds, and a margin.
  const auto allowed = loss == Loss::HungDuringAWrite ? 3500ms : kNoticed;
  EXPECT_TRUE(said("card 0 (" + server.card() + ") is gone", 5s)) << driver->output();
  EXPECT_LT(Clock::now() - ended, allowed) << driver->output();
  if (program_run.valid()) {
    ASSERT_EQ(program_run.wait_until(ended + allowed), std::future_status::ready) << "the program did not end";
    const ProgramResult r = program_run.get();
    EXPECT_NE(r.exit_code(), 0);
    const char* says = loss == Loss::DuringAPlay ? "the sound device is gone" : "card 0 is gone";
    EXPECT_NE(r.err.find(says), std::string::npos) << r.out << r.err;
  }
  if (write.valid()) {
    ASSERT_EQ(write.wait_for(allowed), std::future_status::ready) << "the write did not end";
    EXPECT_NE(write.get().exit_code(), 0);
  }
  std::this_thread::sleep_for(300ms);
  done = true;
  const Other o = other.get();
  EXPECT_EQ(o.failed, 0);
  // No loss holds up the other card, not even a call hung inside the
  // plugin: its answers come while the hung write still waits, and each,
  // a tool's start included, comes within the second a loss takes to be
  // noticed.
  if (loss == Loss::HungDuringAWrite) {
    EXPECT_GT(o.answered_while_write_pending, 0) << driver->output();
  }
  EXPECT_LT(o.longest, kNoticed);
  const ChildResult again = run_with_library(driver->socket_path(), [](const LibApi& api) {
    return std::to_string(api.velgor_mixer_wait(0, 0));
  });
  EXPECT_EQ(again.output, std::to_string(VELGOR_ENODEV));
}

// A server that comes back is served under the same card number to the
// programs that start after, and the driver says so.
class HostCardReturn : public HostCardLoss {};

TEST_P(HostCardReturn, AServerThatComesBackIsServedAgain) {
  server.kill_now();
  ASSERT_TRUE(said("card 0 (" + server.card() + ") is gone", 5s)) << driver->output();
  EXPECT_NE(ctl({"set", "Master Playback Volume", "20000"}).exit_code(), 0);
  ASSERT_TRUE(server.restart()) << server.log();
  ASSERT_TRUE(said("card 0 (" + server.card() + ") is back", 10s)) << driver->output();

  const ProgramResult cards = ctl({"cards"});
  EXPECT_NE(cards.out.find(std::get<0>(GetParam()).card_info), std::string::npos) << cards.out;
  // The new server's sink, through the same card number.
  const ProgramResult set = ctl({"set", "Master Playback Volume", "30000,40000"});
  ASSERT_EQ(set.exit_code(), 0) << set.err << driver->output();
  const ProgramResult vol = server.pactl({"get-sink-volume", kSinkName});
  EXPECT_NE(vol.out.find("front-left: 30000 /"), std::string::npos) << vol.out;
  if (const std::string why = sink_comparison_unreliable(server.kind()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(server.pactl({"set-sink-volume", kSinkName, "100%"}).exit_code(), 0);
  const std::vector<int16_t> sound = noise(48000 / 2);
  const std::string file = files.path() + "/noise.wav";
  write_wav(file, sound);
  SinkMonitor monitor(server, files.path() + "/heard.raw", 3);
  const ProgramResult play = run_program({program("velgor-play"), "-c", "0", file}, driver->socket_path());
  ASSERT_EQ(play.exit_code(), 0) << play.err << driver->output();
  const std::vector<int16_t> heard = monitor.samples();
  const auto from = heard_from(heard, sound);
  ASSERT_TRUE(from) << "the new server did not hear the sound\n" << driver->output();
  EXPECT_EQ(differences(heard, from->first, sound, from->second), "");
}

std::string loss_case_name(const ::testing::TestParamInfo<std::tuple<ServerCase, Loss>>& p) {
  return std::string(server_name(std::get<0>(p.param).kind)) + "_" + loss_name(std::get<1>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Ways, HostCardLoss,
                         ::testing::Combine(::testing::ValuesIn(kServers),
                                            ::testing::Values(Loss::Idle, Loss::DuringAWait, Loss::DuringAPlay,
                                                              Loss::HungDuringAWrite)),
                         loss_case_name);
INSTANTIATE_TEST_SUITE_P(Servers, HostCardReturn,
                         ::testing::Combine(::testing::ValuesIn(kServers), ::testing::Values(Loss::Idle)),
                         loss_case_name);

}  // namespace
}  // namespace velgor::testing
