// Writing and reading: the plain write, the split over front, rear and
// center/LFE streams with its recovery, the converting write, and a driver
// that goes away in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <span>
#include <thread>

#include "core/wav.h"

#include "pcm_fixture.h"
#include "resample/resample.h"
#include "samples.h"

namespace velgor::testing {
namespace {

using namespace std::chrono_literals;
using driver::ClockMode;
using driver::Fault;
using driver::FaultKind;

struct Opened {
  std::unique_ptr<Driver> d;
  velgor_pcm* pcm = nullptr;
  ~Opened() {
    if (pcm) velgor_pcm_close(pcm);
  }
  // What the n-th stream (front, rear, center/LFE) played.
  std::vector<int16_t> played(size_t n) const { return d->played(n); }
  int32_t id(size_t n) const {
    const velgor_pcm* s = n == 0 ? pcm : n == 1 ? pcm->rear_stream : pcm->center_lfe_stream;
    return int32_t(s->stream_id);
  }
  // The driver's answers to the writes of the n-th stream.
  std::vector<int32_t> write_results(size_t n) const {
    std::vector<int32_t> out;
    for (const auto& l : d->answered(REQ_PCM_WRITE)) {
      if (block_of(l).target == id(n)) out.push_back(l.result);
    }
    return out;
  }
};

// Opens `channels` on a card of `chip` and prepares it. Every volume the
// samples pass is at its maximum, so the streams play what they are given.
void open_on(Opened& o, const char* chip, int32_t channels, int32_t rate = 48000,
             uint32_t fixed_rate = 0, ClockMode clock = ClockMode::Free) {
  const std::string name = chip;
  std::vector<driver::PcmInstance> pcms = {instance("PCM", 2, fixed_rate)};
  std::vector<driver::Control> controls;
  if (name == "EMU10K1") controls = emu_controls(12);
  if (name.starts_with("Audigy")) controls = emu_controls(24);
  if (name.starts_with("YMF")) {
    controls = ymf_controls();
    pcms.push_back(instance("Rear PCM", 2, fixed_rate));
  }
  o.d = std::make_unique<Driver>(config_with(card_of(chip, controls, pcms), clock));
  ::testing::internal::CaptureStdout();
  const int32_t r = velgor_pcm_open(0, 0, 0, 0, rate, channels, 2, &o.pcm);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, 0);
  // The YMF cards' master starts below its maximum.
  for (int32_t side : {0, 1}) {
    ASSERT_EQ(velgor_mixer_put_value_by_name(0, "Master Playback Volume", 31, side, 0), 0);
  }
  ASSERT_EQ(velgor_pcm_prepare(o.pcm), 0);
  o.d->clear();
}

// Runs `advance` once for every pacing wait the write loop sends, until
// stopped: the manual clock moves only while the loop waits for it.
class ClockOnWaits {
 public:
  ClockOnWaits(Driver& d, std::chrono::microseconds step)
      : thread_([this, &d, step] {
          size_t seen = 0;
          while (!stop_) {
            const size_t waits = d.sent(REQ_PCM_WAIT).size();
            for (; seen < waits; ++seen) d.advance(step);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ClockOnWaits() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Puts the rear stream of a prepared four-channel handle in xrun: it plays
// `primer` alone and runs dry. The front stays prepared.
void rear_in_xrun(Opened& o, const std::vector<int16_t>& primer) {
  velgor_pcm* rear = o.pcm->rear_stream;
  ASSERT_EQ(velgor_pcm_write(rear, primer.data(), int32_t(primer.size() * 2)),
            int32_t(primer.size() * 2));
  o.d->advance(1s);
  ASSERT_EQ(velgor_pcm_state(rear), SND_PCM_STATE_XRUN);
  ASSERT_EQ(velgor_pcm_state(o.pcm), SND_PCM_STATE_PREPARED);
  o.d->clear();
}

std::vector<std::byte> bytes_of(const std::vector<int16_t>& samples) {
  std::vector<std::byte> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

TEST(Write, SingleStreamSendsOneRequestAndReturnsTheDriversCount) {
  Opened o;
  open_on(o, "Generic", 2, 48000, 0, ClockMode::Manual);
  const auto data = ramp(2048);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4096), 4096);
  auto writes = o.d->sent(REQ_PCM_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(block_of(writes[0]).byte_count, 4096);
  EXPECT_EQ(writes[0].data, bytes_of(data));
  // A device with room for less takes less, and says so; a full one takes
  // nothing.
  const auto fill = ramp(size_t(o.pcm->buffer_bytes - 4096 - 1000) / 2, -3000);
  ASSERT_EQ(velgor_pcm_write(o.pcm, fill.data(), int32_t(fill.size() * 2)), int32_t(fill.size() * 2));
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4096), 1000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4096), VELGOR_EAGAIN);
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), joined(joined(data, fill), std::vector<int16_t>(data.begin(), data.begin() + 500)));
}

TEST(Write, BadArguments) {
  Opened o;
  open_on(o, "EMU10K1", 4);
  const auto data = ramp(64);
  EXPECT_EQ(velgor_pcm_write(o.pcm, nullptr, 8), ERR_NO_MEMORY);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 0), ERR_NO_MEMORY);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), -8), ERR_NO_MEMORY);
  // Less than one frame of four channels.
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 7), VELGOR_EINVAL);
  char buffer[8];
  EXPECT_EQ(velgor_pcm_read(o.pcm, buffer, 0), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_read(o.pcm, nullptr, 8), ERR_BAD_STREAM);
  EXPECT_TRUE(o.d->sent(REQ_PCM_WRITE).empty());
}

struct SplitCase {
  const char* chip;
  int32_t channels;
  int32_t bytes;
  int32_t want;  // bytes reported taken
  size_t streams;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.chip << ", " << c.channels << " channels, " << c.bytes << " bytes";
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, EachStreamGetsItsPairOfChannels) {
  const SplitCase& c = GetParam();
  Opened o;
  open_on(o, c.chip, c.channels);
  ASSERT_EQ(size_t(1 + (o.pcm->rear_stream != nullptr) + (o.pcm->center_lfe_stream != nullptr)),
            c.streams);
  const auto data = ramp(size_t(c.bytes) / 2 + 1);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), c.bytes), c.want);
  // Every stream took its share at once: no pause, no state check.
  EXPECT_TRUE(o.d->sent(REQ_PCM_WAIT).empty());
  EXPECT_TRUE(o.d->sent(REQ_PCM_STATUS).empty());
  const std::vector<int16_t> whole(data.begin(), data.begin() + c.want / 2);
  for (size_t i = 0; i < c.streams; ++i) {
    EXPECT_EQ(o.played(i), pair_of(whole, c.channels, int(2 * i))) << "stream " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Split,
    ::testing::Values(SplitCase{"EMU10K1", 4, 4000, 4000, 2}, SplitCase{"EMU10K1", 6, 12, 12, 3},
                      SplitCase{"EMU10K1", 6, 60000, 60000, 3},
                      SplitCase{"YMF744", 4, 4000, 4000, 2},
                      // Channels without a stream are dropped, and counted as
                      // taken; three channels send the first two on one stream.
                      SplitCase{"EMU10K1", 5, 5000, 5000, 2}, SplitCase{"EMU10K1", 3, 3000, 3000, 1},
                      SplitCase{"YMF724", 3, 6, 6, 1}, SplitCase{"YMF744", 3, 3000, 3000, 1},
                      SplitCase{"EMU10K1", 8, 1600, 1600, 2}, SplitCase{"YMF754", 8, 1600, 1600, 2},
                      SplitCase{"EMU10K1", 12, 24000, 24000, 2},
                      SplitCase{"Audigy2", VELGOR_MAX_CHANNELS, 2 * VELGOR_MAX_CHANNELS * 100,
                                2 * VELGOR_MAX_CHANNELS * 100, 2},
                      // A trailing partial frame is not taken.
                      SplitCase{"EMU10K1", 4, 4003, 4000, 2}, SplitCase{"EMU10K1", 6, 25, 24, 3},
                      SplitCase{"YMF744", 3, 7, 6, 1}));

// A card of no stereo-stream family takes the widest frames on one stream,
// every channel of every frame as written.
TEST(Write, WidestFramesOnOneStreamArriveWhole) {
  driver::PcmInstance p = instance("Widest", VELGOR_MAX_CHANNELS);
  p.playback.buffer_bytes_max = p.playback.period_bytes_max = 1u << 20;
  Driver d(config_with(card_of("Whatever", {}, {p})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, SND_PCM_STREAM_PLAYBACK, 0, 0, 48000, VELGOR_MAX_CHANNELS,
                            SND_PCM_FORMAT_S16_LE, &raw),
            0);
  PcmHandle pcm(raw);
  ASSERT_EQ(velgor_pcm_prepare(raw), 0);
  // One frame, one period, one frame more.
  const int32_t frames = 1 + 768 + 1;
  const auto data = ramp(size_t(frames) * VELGOR_MAX_CHANNELS);
  const auto bytes = int32_t(data.size() * 2);
  EXPECT_EQ(velgor_pcm_write(raw, data.data(), bytes), bytes);
  d.advance(1s);
  EXPECT_EQ(d.played(0), data);
}

TEST(Write, MultichannelWithoutStagingBuffer) {
  for (int which : {0, 1}) {
    Opened o;
    open_on(o, "EMU10K1", 4);
    // As if the allocation at open had failed, on the front or the rear.
    velgor_pcm* s = which == 0 ? o.pcm : o.pcm->rear_stream;
    std::free(s->staging_buffer);
    s->staging_buffer = nullptr;
    const auto data = ramp(2000);
    EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), ERR_NO_MEMORY) << which;
    EXPECT_TRUE(o.d->sent(REQ_PCM_WRITE).empty());
  }
}

TEST(Write, SplitOfMoreThanABufferGoesInRounds) {
  Opened o;
  open_on(o, "EMU10K1", 6);
  const int32_t buffer = o.pcm->buffer_bytes;
  // Four buffers' worth for every stream, through staging buffers of one.
  const auto data = ramp(size_t(buffer) * 3 * 4 / 2, -30000);
  const auto bytes = int32_t(data.size() * 2);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), bytes), bytes);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(o.played(i), pair_of(data, 6, int(2 * i))) << "stream " << i;
  }
  for (const auto& w : o.d->sent(REQ_PCM_WRITE)) EXPECT_LE(block_of(w).byte_count, buffer);
}

TEST(Write, RearStreamInXrunIsPreparedAndTheLoopGoesOn) {
  Opened o;
  open_on(o, "EMU10K1", 4, 48000, 0, ClockMode::Manual);
  const auto primer = ramp(64, 9000);
  rear_in_xrun(o, primer);
  const auto data = ramp(2000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 4000);
  EXPECT_EQ(o.write_results(1), (std::vector<int32_t>{VELGOR_EPIPE, 2000}));
  const auto prepares = o.d->sent(REQ_PCM_PREPARE);
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(block_of(prepares[0]).target, o.id(1));
  // One pause of the loop, 1000 ms at most, on the stream that still had
  // bytes to send (the front had sent all of its own).
  const auto waits = o.d->sent(REQ_PCM_WAIT);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(block_of(waits[0]).target, o.id(1));
  EXPECT_EQ(block_of(waits[0]).value, 1000);
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), pair_of(data, 4, 0));
  EXPECT_EQ(o.played(1), joined(primer, pair_of(data, 4, 2)));
}

TEST(Write, BusyStreamIsNotAnError) {
  Opened o;
  open_on(o, "EMU10K1", 4, 48000, 0, ClockMode::Manual);
  // Both streams play 2000 frames; then the rear's buffer is filled up.
  const auto primer = ramp(2000 * 4, -8000);
  ASSERT_EQ(velgor_pcm_write(o.pcm, primer.data(), 16000), 16000);
  const auto fill = ramp(size_t(o.pcm->buffer_bytes - 8000) / 2, 3000);
  ASSERT_EQ(velgor_pcm_write(o.pcm->rear_stream, fill.data(), int32_t(fill.size() * 2)),
            int32_t(fill.size() * 2));
  o.d->clear();
  const auto data = ramp(2000 * 4);
  {
    // 20 ms, 960 frames, of room for every pause of the loop.
    ClockOnWaits clock(*o.d, 20ms);
    EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 16000), 16000);
  }
  // The rear took its 2000 frames in three goes after the full buffer said -11.
  EXPECT_EQ(o.write_results(1), (std::vector<int32_t>{VELGOR_EAGAIN, 3840, 3840, 320}));
  EXPECT_TRUE(o.d->sent(REQ_PCM_PREPARE).empty());
  // Only the front, done early, is looked at (its writes of nothing are refused).
  const auto looked = o.d->sent(REQ_PCM_STATUS);
  EXPECT_EQ(looked.size(), 2u);
  for (const auto& s : looked) EXPECT_EQ(block_of(s).target, o.id(0));
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), joined(pair_of(primer, 4, 0), pair_of(data, 4, 0)));
  EXPECT_EQ(o.played(1), joined(joined(pair_of(primer, 4, 2), fill), pair_of(data, 4, 2)));
}

TEST(Write, FailedPrepareEndsTheWriteWithTheFramesEveryStreamTook) {
  Opened o;
  open_on(o, "EMU10K1", 4, 48000, 0, ClockMode::Manual);
  const auto primer = ramp(64, 9000);
  rear_in_xrun(o, primer);
  o.d->host().set_fault(REQ_PCM_PREPARE, Fault{.kind = FaultKind::Result, .result = -EIO, .stream = o.id(1), .times = 1});
  const auto data = ramp(2000);
  // The front took everything, the rear nothing: no frame is complete.
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 0);
  EXPECT_EQ(o.write_results(0), std::vector<int32_t>{2000});
  EXPECT_EQ(o.write_results(1), std::vector<int32_t>{VELGOR_EPIPE});
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), pair_of(data, 4, 0));
  EXPECT_EQ(o.played(1), primer);
}

TEST(Write, StuckStreamEndsTheWriteInsteadOfHanging) {
  Opened o;
  open_on(o, "EMU10K1", 4);
  // A paused rear stream with room for 800 bytes: it takes them, then never more.
  velgor_pcm* rear = o.pcm->rear_stream;
  ASSERT_EQ(velgor_pcm_start(rear), 0);
  ASSERT_EQ(velgor_pcm_pause(rear), 0);
  const std::vector<int16_t> fill(size_t(rear->buffer_bytes - 800) / 2);
  ASSERT_EQ(velgor_pcm_write(rear, fill.data(), int32_t(fill.size() * 2)), int32_t(fill.size() * 2));
  o.d->clear();
  const auto data = ramp(2000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 1600);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  const auto rear_writes = o.write_results(1);
  ASSERT_GE(rear_writes.size(), 2u);
  EXPECT_EQ(rear_writes[0], 800);
  EXPECT_EQ(rear_writes.back(), VELGOR_EAGAIN);
  // The waits went to the rear once the front had sent everything, and
  // timed out on it.
  const auto waits = o.d->answered(REQ_PCM_WAIT);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(block_of(waits.back()).target, o.id(1));
  EXPECT_EQ(waits.back().result, VELGOR_ETIMEDOUT);
}

TEST(Write, DriverThatDiesDuringAWrite) {
  {
    Opened o;
    open_on(o, "Generic", 2);
    o.d->kill();
    const auto data = ramp(512);
    EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 1024), ERR_REQUEST_FAILED);
    EXPECT_EQ(velgor_pcm_close(o.pcm), ERR_REQUEST_FAILED);  // and the record is gone
    o.pcm = nullptr;
  }
  Opened o;
  open_on(o, "EMU10K1", 6);
  o.d->kill();
  const auto data = ramp(6000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 12000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(velgor_pcm_state(o.pcm), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_close(o.pcm), ERR_REQUEST_FAILED);
  o.pcm = nullptr;
}

// Writes the rest of a block of `bytes` from `taken` on.
int32_t write_rest(Opened& o, const std::vector<int16_t>& data, int32_t bytes, int32_t taken) {
  for (int i = 0; i < 10 && taken < bytes; ++i) {
    const int32_t r = velgor_pcm_write(o.pcm, data.data() + taken / 2, bytes - taken);
    if (r < 0) return r;
    taken += r;
  }
  return taken;
}

// Fills the device buffer but `room` bytes, with silence; returns the
// silence, which plays before anything written afterwards.
std::vector<int16_t> leave_room(Opened& o, int32_t room) {
  const std::vector<int16_t> silence(size_t(o.pcm->buffer_bytes - room) / 2);
  EXPECT_EQ(raw_write(o.pcm, silence), int32_t(silence.size() * 2));
  o.d->clear();
  return silence;
}

TEST(ConvertingWrite, MonoIntoAStereoDeviceCountsTheCallersBytes) {
  Opened o;
  open_on(o, "Generic", 1, 24000, 48000, ClockMode::Manual);
  ASSERT_NE(o.pcm->conversion, nullptr);
  const auto data = ramp(1000, -500);  // 1000 mono frames, 2000 bytes
  const int32_t buffer = o.pcm->buffer_bytes;

  // The driver has room for 4000 bytes of the converted block.
  const auto silence = leave_room(o, 4000);
  const int32_t first = velgor_pcm_write(o.pcm, data.data(), 2000);
  const float ratio = o.pcm->conversion->conversion_ratio;
  EXPECT_NEAR(ratio, 4.0f, 0.05f);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, int32_t(4000 / ratio) + 2);  // never more than was played
  EXPECT_EQ(first % 2, 0);
  auto writes = o.d->sent(REQ_PCM_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_LE(block_of(writes[0]).byte_count, buffer);
  EXPECT_EQ(o.d->answered(REQ_PCM_WRITE).at(0).result, 4000);

  // The device plays 200 ms; the rest of the block goes out on the
  // following calls, whatever they pass.
  o.d->advance(200ms);
  EXPECT_EQ(write_rest(o, data, 2000, first), 2000);
  EXPECT_EQ(o.pcm->conversion->converted_bytes, 0);
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), joined(silence, reference_in_blocks(2, 1, 48000, 24000, data)));
}

TEST(ConvertingWrite, RefusalWhileABlockIsPendingIsTheDriversAnswer) {
  Opened o;
  open_on(o, "Generic", 2, 44100, 48000, ClockMode::Manual);
  const auto data = ramp(4000);
  const auto silence = leave_room(o, 1000);
  const int32_t first = velgor_pcm_write(o.pcm, data.data(), 8000);
  ASSERT_GT(first, 0);
  ASSERT_NE(o.pcm->conversion->converted_bytes, 0);
  // Part of the block is out; now the buffer is full, and then the stream
  // has run dry.
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data() + first / 2, 8000 - first), VELGOR_EAGAIN);
  o.d->advance(1s);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data() + first / 2, 8000 - first), VELGOR_EPIPE);
  ASSERT_NE(o.pcm->conversion->converted_bytes, 0);
  ASSERT_EQ(velgor_pcm_prepare(o.pcm), 0);
  EXPECT_EQ(write_rest(o, data, 8000, first), 8000);
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), joined(silence, reference_in_blocks(2, 2, 48000, 44100, data)));
}

TEST(ConvertingWrite, LargeWritesConvertOnlyWhatTheBufferHolds) {
  Opened o;
  open_on(o, "Generic", 1, 8000, 48000);  // six output frames of four bytes per input frame
  const auto data = ramp(200000, -20000);  // 400000 bytes in
  const auto bytes = int32_t(data.size() * 2);
  int32_t taken = 0;
  int calls = 0;
  while (taken < bytes && calls < 10000) {
    const int32_t r = velgor_pcm_write(o.pcm, data.data() + taken / 2, bytes - taken);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, bytes - taken);
    taken += r;
    ++calls;
  }
  EXPECT_EQ(taken, bytes);
  // Blocks in a row are one continuous signal: the same as one big block.
  EXPECT_EQ(o.played(0), reference_in_blocks(2, 1, 48000, 8000, data));
}

TEST(ConvertingWrite, OneFrameAtATimeLosesNoFrame) {
  Opened o;
  open_on(o, "Generic", 1, 24000, 48000, ClockMode::Manual);
  const auto data = ramp(300, 1000);
  const auto silence = leave_room(o, 0);
  int32_t taken = 0;
  int pending_after = 0;  // calls that left part of their block for the next
  for (int call = 0; taken < 600 && call < 5000; ++call) {
    // The device plays about a frame between calls, less than a converted
    // block, so blocks stay pending across calls.
    o.d->advance(21us);
    const int32_t r = velgor_pcm_write(o.pcm, data.data() + taken / 2, 2);
    pending_after += o.pcm->conversion->converted_bytes != 0;
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 2);
    taken += r;
  }
  EXPECT_EQ(taken, 600);
  EXPECT_GT(pending_after, 100);
  // Every call converted one frame: the caller's frames, each once, in order.
  o.d->advance(1s);
  EXPECT_EQ(o.played(0), joined(silence, reference_in_blocks(2, 1, 48000, 24000, data, 1)));
}

// A short result tells the caller that the device buffer is full, so that
// it sleeps: a converting write whose pending block goes out whole goes on
// with the caller's next frames until the device takes no more.
TEST(ConvertingWrite, ShortResultMeansTheBufferIsFull) {
  const struct {
    int32_t channels;
    int32_t rate;
  } cases[] = {{1, 48000}, {2, 44100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
    Opened o;
    open_on(o, "Generic", c.channels, c.rate, 48000, ClockMode::Manual);
    ASSERT_NE(o.pcm->conversion, nullptr);
    const auto data = ramp(size_t(20000 * c.channels));
    const auto bytes = int32_t(data.size() * 2);
    const auto silence = leave_room(o, 1000);
    // A block of 1000 frames, of which the device takes 1000 bytes.
    const int32_t first = velgor_pcm_write(o.pcm, data.data(), 1000 * 2 * c.channels);
    ASSERT_GT(first, 0);
    ASSERT_NE(o.pcm->conversion->converted_bytes, 0);  // the rest of its block is pending
    // Half the buffer plays: far more room than the pending rest needs.
    o.d->advance(std::chrono::microseconds(int64_t(o.pcm->buffer_bytes) / 4 * 1000000 / 48000 / 2));
    const int32_t second = velgor_pcm_write(o.pcm, data.data() + first / 2, bytes - first);
    ASSERT_GT(second, 0);
    ASSERT_LT(second, bytes - first);
    snd_pcm_status st{};
    ASSERT_EQ(velgor_pcm_status(o.pcm, &st), 0);
    EXPECT_EQ(st.avail, 0u) << "a short write left room in the buffer";
    const int32_t again = velgor_pcm_write(o.pcm, data.data() + (first + second) / 2,
                                           bytes - first - second);
    EXPECT_TRUE(again == 0 || again == VELGOR_EAGAIN) << "writing again at once took " << again;
  }
}

TEST(ConvertingWrite, LessThanOneInputFrame) {
  Opened o;
  open_on(o, "Generic", 2, 44100, 48000);
  const auto data = ramp(4);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 3), VELGOR_EINVAL);
  EXPECT_TRUE(o.d->sent(REQ_PCM_WRITE).empty());
  // A trailing partial frame is left to the caller.
  const int32_t r = velgor_pcm_write(o.pcm, data.data(), 7);
  EXPECT_TRUE(r == 4 || r == 0) << r;
}

TEST(ConvertingWrite, APendingBlockIsReportedInWholeFrames) {
  Opened o;
  open_on(o, "Generic", 2, 44100, 48000, ClockMode::Manual);
  const auto data = ramp(4000);
  leave_room(o, 1000);
  int32_t taken = velgor_pcm_write(o.pcm, data.data(), 8000);
  ASSERT_GT(taken, 0);
  ASSERT_NE(o.pcm->conversion->converted_bytes, 0);
  // Offers of a frame and a half while the rest of the block goes out: the
  // trailing half frame is never counted, so the caller's next offer starts
  // on a frame.
  for (int call = 0; call < 50 && taken < 8000; ++call) {
    o.d->advance(1ms);
    const int32_t r = velgor_pcm_write(o.pcm, data.data() + taken / 2, std::min(6, 8000 - taken));
    if (r == VELGOR_EAGAIN) continue;
    ASSERT_GE(r, 0);
    EXPECT_EQ(r % 4, 0) << "call " << call;
    taken += r;
  }
}

// The filter holds the last frames for its look-ahead: the close hands them
// to the device, unless the stream was dropped.
TEST(ConvertingWrite, TheCloseSendsTheFramesTheFilterHeldUnlessDropped) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "closed");
    Opened o;
    open_on(o, "Generic", 2, 44100, 48000);
    const auto data = ramp(4410 * 2);
    ASSERT_EQ(write_rest(o, data, 4410 * 4, 0), 4410 * 4);
    const auto before = o.played(0);
    ASSERT_LT(before.size(), size_t(4800 * 2));
    if (dropped) {
      ASSERT_EQ(velgor_pcm_drop(o.pcm), 0);
    }
    o.d->clear();
    ASSERT_EQ(velgor_pcm_close(o.pcm), 0);
    o.pcm = nullptr;
    const auto tail = o.d->sent(REQ_PCM_WRITE);
    if (dropped) {
      EXPECT_TRUE(tail.empty());
      continue;
    }
    ASSERT_EQ(tail.size(), 1u);
    // 4410 frames at 44100 Hz are 4800 at 48000, to the last one.
    EXPECT_EQ(block_of(tail[0]).byte_count, int32_t(4800 * 4 - before.size() * 2));
    EXPECT_EQ(o.played(0), reference_played(2, 2, 48000, 44100, data));
  }
}

// A stream about to play out what the caller wrote gets the held frames at
// its status, while it still plays, and the close sends none of them again.
TEST(ConvertingWrite, TheHeldFramesGoOutBeforeTheStreamRunsDry) {
  Opened o;
  open_on(o, "Generic", 2, 44100, 48000, ClockMode::Manual);
  const auto first = ramp(4410 * 2);
  ASSERT_EQ(write_rest(o, first, 4410 * 4, 0), 4410 * 4);
  ASSERT_LT(o.played(0).size(), size_t(4800 * 2));
  o.d->clear();
  snd_pcm_status st{};
  for (int i = 0; i < 200 && o.d->sent(REQ_PCM_WRITE).empty(); ++i) {
    o.d->advance(5ms);
    ASSERT_EQ(velgor_pcm_status(o.pcm, &st), 0);
  }
  EXPECT_EQ(st.state, SND_PCM_STATE_RUNNING) << "the held frames came only once it ran dry";
  for (int i = 0; i < 200 && o.played(0).size() < size_t(4800 * 2); ++i) o.d->advance(5ms);
  EXPECT_EQ(o.played(0), reference_played(2, 2, 48000, 44100, first));
  // The close has nothing more to send.
  o.d->clear();
  ASSERT_EQ(velgor_pcm_close(o.pcm), 0);
  o.pcm = nullptr;
  EXPECT_TRUE(o.d->sent(REQ_PCM_WRITE).empty());
}

TEST(ConvertingWrite, MultichannelStreamsConvertEachOnItsOwn) {
  Opened o;
  open_on(o, "EMU10K1", 4, 44100, 48000);
  ASSERT_NE(o.pcm->conversion, nullptr);
  ASSERT_NE(o.pcm->rear_stream->conversion, nullptr);
  const auto data = ramp(8000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 16000), 16000);
  EXPECT_EQ(o.played(0), reference_in_blocks(2, 2, 48000, 44100, pair_of(data, 4, 0)));
  EXPECT_EQ(o.played(1), reference_in_blocks(2, 2, 48000, 44100, pair_of(data, 4, 2)));
}

TEST(Read, HandsTheBufferToTheDriver) {
  // The capture source: a counting signal in a WAV file.
  char tmpl[] = "/tmp/velgor-capture-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string source = std::string(tmpl) + "/source.wav";
  const auto signal = ramp(48000 * 2, -20000);
  {
    driver::WavWriter w;
    ASSERT_TRUE(w.open(source, 2, 2, 48000));
    w.append(std::as_bytes(std::span(signal)));
  }
  driver::Config config = config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)}),
                                      ClockMode::Manual);
  config.capture_file = source;
  {
    Driver d(config);
    velgor_pcm* raw = nullptr;
    // A capture open changes no control.
    ASSERT_EQ(velgor_pcm_open(0, 1, 0, 0, 48000, 2, 2, &raw), 0);
    PcmHandle pcm(raw);
    EXPECT_TRUE(d.sent(REQ_PUT_CTL_VALUE).empty());
    ASSERT_EQ(velgor_pcm_prepare(raw), 0);
    ASSERT_EQ(velgor_pcm_start(raw), 0);
    d.advance(22ms);  // 1056 frames recorded
    std::vector<int16_t> buffer(2048, 0x5555);
    EXPECT_EQ(velgor_pcm_read(raw, buffer.data(), 4096), 4096);
    const auto reads = d.sent(REQ_PCM_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(block_of(reads[0]).byte_count, 4096);
    EXPECT_EQ(buffer, std::vector<int16_t>(signal.begin(), signal.begin() + 2048));
    // Nobody reads for a second: the buffer overruns, and the driver says so.
    d.advance(1s);
    EXPECT_EQ(velgor_pcm_read(raw, buffer.data(), 4096), VELGOR_EPIPE);
    d.host().set_fault(REQ_PCM_READ, Fault{.kind = FaultKind::Transport, .times = 1});
    EXPECT_EQ(velgor_pcm_read(raw, buffer.data(), 4096), ERR_REQUEST_FAILED);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace velgor::testing
