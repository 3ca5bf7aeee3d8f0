// Writing and reading: the plain write, the split over front, rear and
// center/LFE streams with its recovery, the converting write, and a driver
// that goes away in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <numeric>

#include "pcm_fixture.h"
#include "resample/resample.h"
#include "samples.h"

namespace velgor::testing {
namespace {

struct Opened {
  std::unique_ptr<FakeStreams> fake;
  velgor_pcm* pcm = nullptr;
  std::vector<int32_t> ids;
  ~Opened() {
    if (pcm) velgor_pcm_close(pcm);
  }
  std::vector<std::byte> played(size_t i) const { return fake->stream(ids.at(i)).played; }
};

// Opens `channels` on a card of `chip` and prepares it.
void open_on(Opened& o, const char* chip, int32_t channels, int32_t rate = 48000,
             uint32_t fixed_rate = 0, uint32_t buffer_max = 65536) {
  driver::PcmInstance p = instance("PCM", 2, fixed_rate);
  p.playback.buffer_bytes_max = buffer_max;
  o.fake = std::make_unique<FakeStreams>(config_with(card_of(chip, emu_controls(12), {p})));
  ::testing::internal::CaptureStdout();
  const int32_t r = velgor_pcm_open(0, 0, 0, 0, rate, channels, 2, &o.pcm);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, 0);
  ASSERT_EQ(velgor_pcm_prepare(o.pcm), 0);
  o.ids = o.fake->stream_ids();
  o.fake->clear_log();
}

std::vector<std::byte> bytes_of(const std::vector<int16_t>& samples) {
  std::vector<std::byte> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

TEST(Write, SingleStreamSendsOneRequestAndReturnsTheDriversCount) {
  Opened o;
  open_on(o, "Generic", 2);
  const auto data = ramp(2048);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4096), 4096);
  auto writes = o.fake->log_of(REQ_PCM_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].block().byte_count, 4096);
  EXPECT_EQ(writes[0].data, bytes_of(data));
  // A device with room for less takes less, and says so.
  o.fake->set_room(o.ids[0], 1000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4096), 1000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4096), VELGOR_EAGAIN);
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
  EXPECT_TRUE(o.fake->log_of(REQ_PCM_WRITE).empty());
}

struct SplitCase {
  int32_t channels;
  int32_t bytes;
  int32_t want;  // bytes reported taken
  size_t streams;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.channels << " channels, " << c.bytes << " bytes";
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, EachStreamGetsItsPairOfChannels) {
  const SplitCase& c = GetParam();
  Opened o;
  open_on(o, "EMU10K1", c.channels);
  ASSERT_EQ(o.ids.size(), c.streams);
  const auto data = ramp(size_t(c.bytes) / 2 + 1);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), c.bytes), c.want);
  // Every stream took its share at once: no pause, no state check.
  EXPECT_TRUE(o.fake->log_of(REQ_PCM_WAIT).empty());
  EXPECT_TRUE(o.fake->log_of(REQ_PCM_STATUS).empty());
  const std::vector<int16_t> whole(data.begin(), data.begin() + c.want / 2);
  for (size_t i = 0; i < c.streams; ++i) {
    EXPECT_EQ(samples_of(o.played(i)), pair_of(whole, c.channels, int(2 * i))) << "stream " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Split,
    ::testing::Values(SplitCase{4, 4000, 4000, 2}, SplitCase{6, 12, 12, 3},
                      SplitCase{6, 60000, 60000, 3},
                      // Channels without a stream are dropped, and counted as taken.
                      SplitCase{5, 5000, 5000, 2}, SplitCase{3, 3000, 3000, 1},
                      SplitCase{8, 1600, 1600, 2},
                      // A trailing partial frame is not taken.
                      SplitCase{4, 4003, 4000, 2}, SplitCase{6, 25, 24, 3}));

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
    EXPECT_TRUE(o.fake->log_of(REQ_PCM_WRITE).empty());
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
    EXPECT_EQ(samples_of(o.played(i)), pair_of(data, 6, int(2 * i))) << "stream " << i;
  }
  for (const auto& w : o.fake->log_of(REQ_PCM_WRITE)) EXPECT_LE(w.block().byte_count, buffer);
}

TEST(Write, RearStreamInXrunIsPreparedAndTheLoopGoesOn) {
  Opened o;
  open_on(o, "EMU10K1", 4);
  o.fake->override_next({REQ_PCM_WRITE, o.ids[1], 1, false, VELGOR_EPIPE, SND_PCM_STATE_XRUN});
  const auto data = ramp(2000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 4000);
  const auto prepares = o.fake->log_of(REQ_PCM_PREPARE);
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(prepares[0].block().target, o.ids[1]);
  EXPECT_EQ(samples_of(o.played(0)), pair_of(data, 4, 0));
  EXPECT_EQ(samples_of(o.played(1)), pair_of(data, 4, 2));
  // One pause of the loop, 1000 ms at most, on the stream that still had
  // bytes to send (the front had sent all of its own).
  const auto waits = o.fake->log_of(REQ_PCM_WAIT);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].block().target, o.ids[1]);
  EXPECT_EQ(waits[0].block().value, 1000);
}

TEST(Write, BusyStreamIsNotAnError) {
  Opened o;
  open_on(o, "EMU10K1", 4);
  o.fake->override_next({REQ_PCM_WRITE, o.ids[1], 3, false, VELGOR_EAGAIN, std::nullopt});
  const auto data = ramp(2000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 4000);
  EXPECT_TRUE(o.fake->log_of(REQ_PCM_PREPARE).empty());
  // Only the front, done early, is looked at (its writes of nothing are refused).
  for (const auto& s : o.fake->log_of(REQ_PCM_STATUS)) EXPECT_EQ(s.block().target, o.ids[0]);
  EXPECT_EQ(samples_of(o.played(1)), pair_of(data, 4, 2));
}

TEST(Write, FailedPrepareEndsTheWriteWithTheFramesEveryStreamTook) {
  Opened o;
  open_on(o, "EMU10K1", 4);
  o.fake->override_next({REQ_PCM_WRITE, o.ids[1], 1, false, VELGOR_EPIPE, SND_PCM_STATE_XRUN});
  o.fake->override_next({REQ_PCM_PREPARE, o.ids[1], 1, false, -5, std::nullopt});
  const auto data = ramp(2000);
  // The front took everything, the rear nothing: no frame is complete.
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 0);
  EXPECT_EQ(o.played(0).size(), 2000u);
  EXPECT_TRUE(o.played(1).empty());
}

TEST(Write, StuckStreamEndsTheWriteInsteadOfHanging) {
  Opened o;
  open_on(o, "EMU10K1", 4);
  o.fake->set_room(o.ids[1], 800);  // the rear takes 800 bytes, then never more
  const auto data = ramp(2000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 4000), 1600);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The wait went to the rear once the front had sent everything.
  EXPECT_EQ(o.fake->log_of(REQ_PCM_WAIT).back().block().target, o.ids[1]);
}

TEST(Write, DriverThatDiesDuringAWrite) {
  {
    Opened o;
    open_on(o, "Generic", 2);
    o.fake->kill();
    const auto data = ramp(512);
    EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 1024), ERR_REQUEST_FAILED);
    EXPECT_EQ(velgor_pcm_close(o.pcm), ERR_REQUEST_FAILED);
    EXPECT_EQ(velgor_pcm_close(o.pcm), 0);  // the record goes on the second close
    o.pcm = nullptr;
  }
  Opened o;
  open_on(o, "EMU10K1", 6);
  o.fake->override_next({REQ_PCM_WRITE, o.ids[0], 1, true, 0, std::nullopt});
  o.fake->kill();
  const auto data = ramp(6000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 12000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(velgor_pcm_state(o.pcm), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_close(o.pcm), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_pcm_close(o.pcm), 0);
  o.pcm = nullptr;
}

// Writes the rest of a block of `bytes` from `taken` on, with room again.
int32_t write_rest(Opened& o, const std::vector<int16_t>& data, int32_t bytes, int32_t taken) {
  o.fake->set_room(o.ids[0], -1);
  for (int i = 0; i < 10 && taken < bytes; ++i) {
    const int32_t r = velgor_pcm_write(o.pcm, data.data() + taken / 2, bytes - taken);
    if (r < 0) return r;
    taken += r;
  }
  return taken;
}

TEST(ConvertingWrite, MonoIntoAStereoDeviceCountsTheCallersBytes) {
  Opened o;
  open_on(o, "Generic", 1, 24000, 48000);
  ASSERT_NE(o.pcm->resampler, nullptr);
  const auto data = ramp(1000, -500);  // 1000 mono frames, 2000 bytes
  const int32_t buffer = o.pcm->buffer_bytes;

  // The driver takes 4000 bytes of the converted block.
  o.fake->set_room(o.ids[0], 4000);
  const int32_t first = velgor_pcm_write(o.pcm, data.data(), 2000);
  const float ratio = o.pcm->conversion_ratio;
  EXPECT_NEAR(ratio, 4.0f, 0.05f);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, int32_t(4000 / ratio) + 2);  // never more than was played
  EXPECT_EQ(first % 2, 0);
  auto writes = o.fake->log_of(REQ_PCM_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_LE(writes[0].block().byte_count, buffer);

  // The rest of the block goes out on the following calls, whatever they pass.
  EXPECT_EQ(write_rest(o, data, 2000, first), 2000);
  EXPECT_EQ(o.pcm->converted_bytes, 0);
  EXPECT_EQ(samples_of(o.played(0)), reference_in_blocks(2, 1, 48000, 24000, data));
}

TEST(ConvertingWrite, RefusalWhileABlockIsPendingIsTheDriversAnswer) {
  Opened o;
  open_on(o, "Generic", 2, 44100, 48000);
  const auto data = ramp(4000);
  o.fake->set_room(o.ids[0], 1000);
  const int32_t first = velgor_pcm_write(o.pcm, data.data(), 8000);
  ASSERT_GT(first, 0);
  ASSERT_NE(o.pcm->converted_bytes, 0);
  // Part of the block is out; now the device refuses.
  o.fake->override_next({REQ_PCM_WRITE, -1, 1, false, VELGOR_EPIPE, std::nullopt});
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data() + first / 2, 8000 - first), VELGOR_EPIPE);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data() + first / 2, 8000 - first), VELGOR_EAGAIN);
  EXPECT_EQ(write_rest(o, data, 8000, first), 8000);
  EXPECT_EQ(samples_of(o.played(0)), reference_in_blocks(2, 2, 48000, 44100, data));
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
  const auto played = samples_of(o.played(0));
  // Blocks in a row are one continuous signal: the same as one big block.
  EXPECT_EQ(played, reference_in_blocks(2, 1, 48000, 8000, data));
}

TEST(ConvertingWrite, OneFrameAtATimeLosesNoFrame) {
  Opened o;
  open_on(o, "Generic", 1, 24000, 48000);
  const auto data = ramp(300, 1000);
  int32_t taken = 0;
  for (int call = 0; taken < 600 && call < 5000; ++call) {
    // Every other call the device takes only half of a converted frame pair,
    // so blocks stay pending across calls.
    o.fake->set_room(o.ids[0], call % 2 ? 4 : -1);
    const int32_t r = velgor_pcm_write(o.pcm, data.data() + taken / 2, 2);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 2);
    taken += r;
  }
  EXPECT_EQ(taken, 600);
  // Every call converted one frame: the caller's frames, each once, in order.
  EXPECT_EQ(samples_of(o.played(0)), reference_in_blocks(2, 1, 48000, 24000, data, 1));
}

TEST(ConvertingWrite, LessThanOneInputFrame) {
  Opened o;
  open_on(o, "Generic", 2, 44100, 48000);
  const auto data = ramp(4);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 3), VELGOR_EINVAL);
  EXPECT_TRUE(o.fake->log_of(REQ_PCM_WRITE).empty());
  // A trailing partial frame is left to the caller.
  const int32_t r = velgor_pcm_write(o.pcm, data.data(), 7);
  EXPECT_TRUE(r == 4 || r == 0) << r;
}

TEST(ConvertingWrite, MultichannelStreamsConvertEachOnItsOwn) {
  Opened o;
  open_on(o, "EMU10K1", 4, 44100, 48000);
  ASSERT_NE(o.pcm->resampler, nullptr);
  ASSERT_NE(o.pcm->rear_stream->resampler, nullptr);
  const auto data = ramp(8000);
  EXPECT_EQ(velgor_pcm_write(o.pcm, data.data(), 16000), 16000);
  EXPECT_EQ(samples_of(o.played(0)), reference_in_blocks(2, 2, 48000, 44100, pair_of(data, 4, 0)));
  EXPECT_EQ(samples_of(o.played(1)), reference_in_blocks(2, 2, 48000, 44100, pair_of(data, 4, 2)));
}

TEST(Read, HandsTheBufferToTheDriver) {
  driver::PcmInstance p = instance("PCM", 2);
  FakeStreams fake(config_with(card_of("EMU10K1", emu_controls(12), {p})));
  velgor_pcm* raw = nullptr;
  // A six-channel capture open reads its front stream only.
  ASSERT_EQ(velgor_pcm_open(0, 1, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);
  ASSERT_EQ(velgor_pcm_prepare(raw), 0);
  std::vector<unsigned char> buffer(4096, 0xEE);
  EXPECT_EQ(velgor_pcm_read(raw, buffer.data(), 4096), 4096);
  const auto reads = fake.log_of(REQ_PCM_READ);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].block().byte_count, 4096);
  for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], (unsigned char)(i)) << i;
  fake.override_next({REQ_PCM_READ, -1, 1, false, VELGOR_EPIPE, std::nullopt});
  EXPECT_EQ(velgor_pcm_read(raw, buffer.data(), 4096), VELGOR_EPIPE);
  fake.override_next({REQ_PCM_READ, -1, 1, true, 0, std::nullopt});
  EXPECT_EQ(velgor_pcm_read(raw, buffer.data(), 4096), ERR_REQUEST_FAILED);
}

}  // namespace
}  // namespace velgor::testing
