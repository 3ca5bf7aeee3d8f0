// Streams through the library on the shipped card files of every chip
// family: the driver's refinement, fault injection, and an underrun on the
// manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "in_process.h"
#include "pcm/pcm.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

// The clock mode decides how stream time passes: with Manual it is moved by advance_clock(), so a
// test can bring about an underrun at a chosen moment.
driver::Config shipped(const std::string& file, driver::ClockMode clock) {
  driver::Config config;
  config.cards.push_back(driver::load_card_file(std::string(VELGOR_TEST_CARDS_DIR) + "/" + file));
  config.clock = clock;
  return config;
}

// `streams` is the number of driver streams the open must use. In these cases each carries two
// channels, so 6 channels need 3.
struct ShippedCase {
  const char* file;
  int32_t channels;
  size_t streams;
};

// Lets GoogleTest name the case in a failure message instead of dumping the struct's bytes.
void PrintTo(const ShippedCase& c, std::ostream* os) { *os << c.file << ", " << c.channels << " channels"; }

class ShippedCardStreams : public ::testing::TestWithParam<ShippedCase> {};

TEST_P(ShippedCardStreams, PlaybackOpensWithItsRouting) {
  const ShippedCase& c = GetParam();
  InProcessTransport t(shipped(c.file, driver::ClockMode::Free));
  ASSERT_EQ(t.startup_result(), 0);
  velgor_pcm* pcm = nullptr;
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the open and thrown away, to keep whatever it prints out of
  // the test log.
  const int32_t r = velgor_pcm_open(0, 0, 0, 0, 48000, c.channels, 2, &pcm);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0) << c.file << " " << c.channels;
  ASSERT_NE(pcm, nullptr);
  // The front stream is always there, so only the rear and the center/LFE streams have to be
  // tested for.
  size_t streams = 1 + (pcm->rear_stream != nullptr) + (pcm->center_lfe_stream != nullptr);
  EXPECT_EQ(streams, c.streams);
  EXPECT_EQ(velgor_pcm_prepare(pcm), 0);
  // 512 frames of 16-bit samples: with 6 channels that is 3072 samples or 6144 bytes. The write
  // must report this total for all streams together, not the share of one.
  std::vector<int16_t> data(size_t(c.channels) * 512, 3);
  EXPECT_EQ(velgor_pcm_write(pcm, data.data(), int32_t(data.size() * 2)),
            int32_t(data.size() * 2));
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  EXPECT_EQ(t.opens(), t.closes());
  EXPECT_EQ(t.host().open_connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, ShippedCardStreams,
    ::testing::Values(ShippedCase{"emu10k1.json", 2, 1}, ShippedCase{"emu10k1.json", 6, 3},
                      ShippedCase{"audigy.json", 4, 2}, ShippedCase{"audigy2.json", 6, 3},
                      ShippedCase{"cmi8738.json", 2, 1}, ShippedCase{"cmipci.json", 2, 1},
                      ShippedCase{"ymf744.json", 4, 2}, ShippedCase{"ymf754.json", 2, 1},
                      ShippedCase{"generic.json", 2, 1}),
    [](const ::testing::TestParamInfo<ShippedCase>& p) {
      // GoogleTest allows only letters, digits and underscores in these names, so the extension
      // and hyphens go. "emu10k1.json" with 6 channels becomes "emu10k1_6ch".
      std::string name = p.param.file;
      name = name.substr(0, name.find('.'));
      std::erase(name, '-');
      return name + "_" + std::to_string(p.param.channels) + "ch";
    });

TEST(DriverStreams, WorkedExampleIsAcceptedByTheDriver) {
  InProcessTransport t(shipped("generic.json", driver::ClockMode::Free));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 2, 2, &pcm), 0);
  // 50688 bytes in 18 periods is 2816 bytes each, or 704 frames of 4 bytes.
  EXPECT_EQ(pcm->periods, 18);
  EXPECT_EQ(pcm->buffer_bytes, 50688);
  std::vector<uint32_t> codes;
  for (const auto& l : t.host().log()) {
    // The log also holds the start-up requests; this keeps those from the stream group on.
    if (l.code >= REQ_PCM_OPEN) {
      codes.push_back(l.code);
      EXPECT_EQ(l.result, 0) << l.code;
    }
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{REQ_PCM_OPEN, REQ_PCM_HW_REFINE, REQ_PCM_HW_REFINE,
                                          REQ_PCM_HW_PARAMS, REQ_PCM_SW_PARAMS}));
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
}

TEST(DriverStreams, InjectedRefineFailure) {
  for (const char* file : {"emu10k1.json", "generic.json"}) {
    InProcessTransport t(shipped(file, driver::ClockMode::Free));
    t.host().set_fault(REQ_PCM_HW_REFINE, {driver::FaultKind::Result, VELGOR_EINVAL});
    velgor_pcm* pcm = nullptr;
    // The same fault gives different errors: ERR_BAD_STREAM for the six-channel open over three
    // streams, ERR_STREAM_REFUSED for the single stereo stream.
    const bool emu = std::string(file) == "emu10k1.json";
    EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, emu ? 6 : 2, 2, &pcm),
              emu ? ERR_BAD_STREAM : ERR_STREAM_REFUSED)
        << file;
    EXPECT_EQ(pcm, nullptr);
    EXPECT_EQ(t.host().open_connections(), 0);
  }
  // Fails one step later, once refinement has succeeded, so the stream already opened must be
  // closed again.
  InProcessTransport t(shipped("generic.json", driver::ClockMode::Free));
  t.host().set_fault(REQ_PCM_HW_PARAMS, {driver::FaultKind::Transport, 0});
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm), ERR_STREAM_REFUSED);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_EQ(t.host().open_connections(), 0);
}

TEST(DriverStreams, UnderrunOnTheManualClockIsRecoveredByTheWrite) {
  InProcessTransport t(shipped("emu10k1.json", driver::ClockMode::Manual));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 4, 2, &pcm), 0);
  ASSERT_EQ(velgor_pcm_prepare(pcm), 0);
  std::vector<int16_t> data(4000, 7);
  // Lengths are in bytes, so this is half of the vector: 500 frames of 8 bytes, about 10 ms at
  // 48000. The write also starts playback, with no separate start call.
  ASSERT_EQ(velgor_pcm_write(pcm, data.data(), 4000), 4000);
  EXPECT_EQ(velgor_pcm_state(pcm), SND_PCM_STATE_RUNNING);
  // A second with nothing written: both streams run dry.
  t.host().advance_clock(std::chrono::seconds(1));
  EXPECT_EQ(velgor_pcm_state(pcm), SND_PCM_STATE_XRUN);
  // Without this, the requests of the first prepare would be counted below as well.
  t.host().clear_log();
  // The caller sees an ordinary full write. Underneath, both streams answer VELGOR_EPIPE once, are
  // prepared again and then take their data.
  EXPECT_EQ(velgor_pcm_write(pcm, data.data(), 4000), 4000);
  int prepares = 0, epipes = 0;
  for (const auto& l : t.host().log()) {
    prepares += l.code == REQ_PCM_PREPARE && l.result == 0;
    epipes += l.code == REQ_PCM_WRITE && l.result == VELGOR_EPIPE;
  }
  EXPECT_EQ(epipes, 2);
  EXPECT_EQ(prepares, 2);
  EXPECT_EQ(velgor_pcm_state(pcm), SND_PCM_STATE_RUNNING);
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
}

}  // namespace
}  // namespace velgor::testing

namespace velgor::testing {
namespace {

TEST(DriverStreams, LengthsOfPartFramesAreRefused) {
  InProcessTransport t(shipped("generic.json", driver::ClockMode::Free));
  std::vector<unsigned char> buffer(8192, 1);
  for (int32_t direction : {0, 1}) {
    velgor_pcm* pcm = nullptr;
    ASSERT_EQ(velgor_pcm_open(0, direction, 0, 0, 48000, 2, 2, &pcm), 0);
    ASSERT_EQ(velgor_pcm_prepare(pcm), 0);
    // Capture has to be started before it can be read, whereas playback gets going with its first
    // write.
    if (direction == 1) {
      ASSERT_EQ(velgor_pcm_start(pcm), 0);
    }
    // A stereo 16-bit frame is 4 bytes. 4095 is 1023 frames and 3 bytes, and must be refused as a
    // whole, not rounded down.
    for (int32_t bytes : {1, 3, 4095}) {
      const int32_t r = direction == 0 ? velgor_pcm_write(pcm, buffer.data(), bytes)
                                       : velgor_pcm_read(pcm, buffer.data(), bytes);
      EXPECT_EQ(r, VELGOR_EINVAL) << direction << " " << bytes;
    }
    // 4096 bytes are exactly 1024 frames. Their transfer in full also shows that the refused calls
    // left the stream usable.
    EXPECT_EQ(direction == 0 ? velgor_pcm_write(pcm, buffer.data(), 4096)
                             : velgor_pcm_read(pcm, buffer.data(), 4096),
              4096);
    EXPECT_EQ(velgor_pcm_close(pcm), 0);
  }
}

}  // namespace
}  // namespace velgor::testing
