// Parameter negotiation as the driver sees it: the records of the refine,
// hw-params and sw-params requests, the conversion it sets up, and the
// formats and buffers it turns away.
#include <gtest/gtest.h>

#include <string>

#include "hwparams/negotiate.h"
#include "pcm_fixture.h"

namespace velgor::testing {
namespace {

TEST(PeriodRules, PeriodFramesAndPeriodCounts) {
  const std::pair<int32_t, int32_t> frames[] = {{44100, 704}, {48000, 768}, {22050, 384},
                                                {8000, 128},  {64, 64},     {1, 0}};
  for (auto [rate, want] : frames) EXPECT_EQ(period_frames_for(rate), want) << rate;
  const std::pair<int32_t, int32_t> periods[] = {{23, 18}, {32, 27}, {16, 12}, {8, 3}, {7, 3},
                                                 {6, 3},   {5, 0},   {1, -3},  {0, -3}};
  for (auto [fit, want] : periods) EXPECT_EQ(periods_for(fit), want) << fit;
}

// The stream's own requests, from open to the last request of the open.
std::vector<SentRequest> stream_requests(const Driver& d) {
  std::vector<SentRequest> out;
  for (const auto& l : d.sent()) {
    if (l.code >= REQ_PCM_OPEN) out.push_back(l);
  }
  return out;
}

TEST(Negotiation, WorkedExampleOf44100StereoInA64KiBBuffer) {
  Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ::testing::internal::CaptureStdout();
  const int32_t r = velgor_pcm_open(0, 0, 0, 0, 44100, 2, 2, &raw);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(r, 0);
  PcmHandle pcm(raw);

  const auto log = stream_requests(d);
  EXPECT_EQ(codes(log), (std::vector<uint32_t>{REQ_PCM_OPEN, REQ_PCM_HW_REFINE, REQ_PCM_HW_REFINE,
                                               REQ_PCM_HW_PARAMS, REQ_PCM_SW_PARAMS}));
  // The first refine asks about everything.
  const snd_pcm_hw_params any = hw_of(log[1]);
  EXPECT_EQ(any.rmask, 0x000FFF0Fu);
  EXPECT_EQ(any.info, 0xFFFFFFFFu);

  const snd_pcm_hw_params hw = hw_of(log[3]);
  const std::pair<int, uint32_t> want[] = {
      {SND_PCM_HW_PARAM_SAMPLE_BITS, 16},    {SND_PCM_HW_PARAM_FRAME_BITS, 32},
      {SND_PCM_HW_PARAM_CHANNELS, 2},        {SND_PCM_HW_PARAM_RATE, 44100},
      {SND_PCM_HW_PARAM_PERIODS, 18},        {SND_PCM_HW_PARAM_BUFFER_SIZE, 12672},
      {SND_PCM_HW_PARAM_BUFFER_BYTES, 50688}, {SND_PCM_HW_PARAM_PERIOD_SIZE, 704},
      {SND_PCM_HW_PARAM_PERIOD_BYTES, 2816}};
  for (auto [var, value] : want) {
    EXPECT_EQ(hw_value(hw, var), value) << "parameter " << var;
    EXPECT_EQ(hw_param_interval(&hw, var)->max, value) << "parameter " << var;
  }
  EXPECT_EQ(hw.masks[SND_PCM_HW_PARAM_ACCESS].bits[0], 1u << SND_PCM_ACCESS_RW_INTERLEAVED);
  EXPECT_EQ(hw.masks[SND_PCM_HW_PARAM_FORMAT].bits[0], 1u << 2);

  const snd_pcm_sw_params sw = sw_of(log[4]);
  EXPECT_EQ(sw.tstamp_mode, 0);
  EXPECT_EQ(sw.period_step, 1u);
  EXPECT_EQ(sw.sleep_min, 0u);
  EXPECT_EQ(sw.avail_min, 704u);
  EXPECT_EQ(sw.xfer_align, 704u);
  EXPECT_EQ(sw.start_threshold, 1u);
  EXPECT_EQ(sw.stop_threshold, 12672u);
  EXPECT_EQ(sw.silence_threshold, 704u);
  EXPECT_EQ(sw.silence_size, 704u);
  EXPECT_EQ(sw.boundary, 0u);

  EXPECT_EQ(pcm->buffer_bytes, 50688);
  EXPECT_EQ(pcm->period_bytes, 2816);
  EXPECT_EQ(pcm->periods, 18);
  EXPECT_EQ(pcm->conversion, nullptr);
  // Every request of the stream went through the stream's one handle.
  EXPECT_EQ(d.opens() - d.closes(), 1);
}

struct ConversionCase {
  uint32_t device_channels;
  uint32_t fixed_rate;  // 0: any rate 8000..48000
  int32_t channels;
  int32_t rate;
  int32_t want_channels;
  int32_t want_rate;
  const char* line;  // printed by the open, "" for no conversion
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.channels << " channels at " << c.rate << " Hz on a " << c.device_channels
      << "-channel device";
  if (c.fixed_rate) *os << " fixed at " << c.fixed_rate << " Hz";
}

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, DeviceLayoutAndMessage) {
  const ConversionCase& c = GetParam();
  Driver d(
      config_with(card_of("Generic", {}, {instance("PCM", c.device_channels, c.fixed_rate)})));
  velgor_pcm* raw = nullptr;
  ::testing::internal::CaptureStdout();
  const int32_t r = velgor_pcm_open(0, 0, 0, 0, c.rate, c.channels, 2, &raw);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  ASSERT_EQ(r, 0);
  PcmHandle pcm(raw);
  EXPECT_EQ(pcm->channels, c.want_channels);
  EXPECT_EQ(pcm->rate, c.want_rate);
  const bool converting = *c.line != 0;
  EXPECT_EQ(pcm->conversion != nullptr, converting);
  if (converting) {
    EXPECT_EQ(pcm->conversion->source_channels, c.channels);
    EXPECT_EQ(pcm->conversion->source_rate, c.rate);
    EXPECT_NE(pcm->conversion->resampler, nullptr);
    EXPECT_NE(pcm->conversion->conversion_buffer, nullptr);
  }
  const snd_pcm_hw_params hw = hw_of(d.sent(REQ_PCM_HW_PARAMS).at(0));
  EXPECT_EQ(hw_value(hw, SND_PCM_HW_PARAM_CHANNELS), uint32_t(c.want_channels));
  EXPECT_EQ(hw_value(hw, SND_PCM_HW_PARAM_RATE), uint32_t(c.want_rate));
  EXPECT_EQ(hw_value(hw, SND_PCM_HW_PARAM_PERIOD_SIZE), uint32_t(period_frames_for(c.want_rate)));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Conversion,
    ::testing::Values(
        ConversionCase{2, 0, 1, 44100, 2, 44100,
                       "resample: in: sr: 44100, ch: 1, out: sr: 44100, ch: 2, ratio: 1.000000\n"},
        ConversionCase{2, 0, 2, 22050, 2, 22050, ""},
        ConversionCase{2, 48000, 2, 44100, 2, 48000,
                       "resample: in: sr: 44100, ch: 2, out: sr: 48000, ch: 2, ratio: 1.088435\n"},
        ConversionCase{2, 44100, 2, 44100, 2, 44100, ""},
        // A rate outside the device's range is left to the driver to accept.
        ConversionCase{2, 0, 2, 8000, 2, 8000, ""}));

TEST(Negotiation, SmallBuffersGiveFewOrNoPeriods) {
  struct Case {
    uint32_t buffer_bytes_max;
    int32_t want_periods;  // 0: the driver refuses the record and the open fails
  };
  for (const Case c : {Case{2816 * 7, 3}, Case{2816 * 6, 3}, Case{2816 * 5, 0}, Case{2816, 0}}) {
    driver::PcmInstance p = instance("PCM", 2);
    p.playback.buffer_bytes_max = c.buffer_bytes_max;
    Driver d(config_with(card_of("Generic", {}, {p})));
    velgor_pcm* raw = nullptr;
    const int32_t r = velgor_pcm_open(0, 0, 0, 0, 44100, 2, 2, &raw);
    PcmHandle pcm(raw);
    const auto hw_params = d.sent(REQ_PCM_HW_PARAMS);
    ASSERT_EQ(hw_params.size(), 1u) << c.buffer_bytes_max;
    const auto periods = static_cast<int32_t>(
        hw_value(hw_of(hw_params[0]), SND_PCM_HW_PARAM_PERIODS));
    if (c.want_periods > 0) {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(periods, c.want_periods);
      EXPECT_EQ(pcm->buffer_bytes, 2816 * c.want_periods);
      // With so few periods the silence values stay a whole period.
      EXPECT_EQ(sw_of(d.sent(REQ_PCM_SW_PARAMS).at(0)).silence_threshold, 704u);
    } else {
      EXPECT_EQ(r, ERR_STREAM_REFUSED) << c.buffer_bytes_max;
      EXPECT_EQ(raw, nullptr);
      EXPECT_LE(periods, 0);
      EXPECT_EQ(d.sent(REQ_PCM_CLOSE).size(), 1u);
      EXPECT_EQ(d.opens(), d.closes());
    }
  }
}

TEST(Negotiation, CodesOutsideTheTableAreLeftToTheDriverAndThoseBeyondTheMaskRefused) {
  // Family 0 reports any failed stream open as refused, the EMU10K1 family
  // as a failed negotiation.
  for (const char* chip : {"Generic", "EMU10K1"}) {
    for (uint32_t format : {23u, 31u, 44u, 255u, 256u, 1000u, 0xFFFFFFFFu}) {
      Driver d(config_with(card_of(chip, emu_controls(12), {instance("PCM", 2)})));
      velgor_pcm* raw = reinterpret_cast<velgor_pcm*>(&d);
      EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 2, format, &raw),
                std::string(chip) == "EMU10K1" ? ERR_BAD_STREAM : ERR_STREAM_REFUSED)
          << chip << " " << format;
      EXPECT_EQ(raw, nullptr);
      // A code that fits the FORMAT mask is the driver's to refuse; one that
      // does not never reaches it.
      if (format < 256) {
        EXPECT_FALSE(d.sent(REQ_PCM_HW_REFINE).empty()) << format;
      } else {
        EXPECT_TRUE(d.sent(REQ_PCM_HW_REFINE).empty()) << format;
      }
      EXPECT_TRUE(d.sent(REQ_PCM_HW_PARAMS).empty()) << format;
      EXPECT_EQ(d.sent(REQ_PCM_CLOSE).size(), 1u);
      EXPECT_EQ(d.opens(), d.closes());
    }
  }
}

TEST(Negotiation, FormatTheDeviceLacksIsRefusedByTheDriver) {
  Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 2, 10, &raw), ERR_STREAM_REFUSED);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(d.sent(REQ_PCM_HW_REFINE).size(), 2u);
  EXPECT_TRUE(d.sent(REQ_PCM_HW_PARAMS).empty());
}

TEST(Negotiation, FailingRequestsEndTheStepWhereTheyFail) {
  struct Case {
    uint32_t code;
    int times;
    std::vector<uint32_t> want;  // the stream's requests up to its close
  };
  const Case cases[] = {
      {REQ_PCM_HW_REFINE, 1, {REQ_PCM_OPEN, REQ_PCM_HW_REFINE, REQ_PCM_CLOSE}},
      {REQ_PCM_HW_PARAMS, 1,
       {REQ_PCM_OPEN, REQ_PCM_HW_REFINE, REQ_PCM_HW_REFINE, REQ_PCM_HW_PARAMS, REQ_PCM_CLOSE}},
      // A refused sw-params record fails the open, after the whole step ran.
      {REQ_PCM_SW_PARAMS, 1,
       {REQ_PCM_OPEN, REQ_PCM_HW_REFINE, REQ_PCM_HW_REFINE, REQ_PCM_HW_PARAMS, REQ_PCM_SW_PARAMS,
        REQ_PCM_CLOSE}},
  };
  for (const Case& c : cases) {
    Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
    d.host().set_fault(c.code, {.kind = driver::FaultKind::Result, .result = VELGOR_EINVAL, .times = c.times});
    velgor_pcm* raw = nullptr;
    EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 2, 2, &raw), ERR_STREAM_REFUSED) << c.code;
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(codes(stream_requests(d)), c.want) << c.code;
  }
}

TEST(Negotiation, FailureOnTheFrontStreamOfAnEmuCardIsABadStream) {
  Driver d(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  d.host().set_fault(REQ_PCM_HW_REFINE, {.kind = driver::FaultKind::Result, .result = VELGOR_EINVAL, .times = 1});
  velgor_pcm* raw = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 6, 2, &raw), ERR_BAD_STREAM);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(d.sent(REQ_PCM_OPEN).size(), 1u);
  EXPECT_TRUE(d.sent(REQ_PUT_CTL_VALUE).empty());
}

TEST(Negotiation, FailureOnTheRearStreamKeepsTheFrontForTheCaller) {
  struct Case {
    uint32_t code;
    uint32_t front;  // requests of that code the front stream sends first
  };
  for (const Case c : {Case{REQ_PCM_HW_REFINE, 2}, Case{REQ_PCM_HW_PARAMS, 1},
                       Case{REQ_PCM_SW_PARAMS, 1}}) {
    Driver d(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
    d.host().set_fault(c.code, {.kind = driver::FaultKind::Result, .result = VELGOR_EINVAL, .after = c.front, .times = 1});
    velgor_pcm* raw = nullptr;
    EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 6, 2, &raw), ERR_BAD_STREAM) << c.code;
    ASSERT_NE(raw, nullptr) << c.code;
    EXPECT_EQ(raw->rear_stream, nullptr);
    EXPECT_EQ(raw->center_lfe_stream, nullptr);
    // The rear stream was opened and closed again; no routing was set.
    EXPECT_EQ(d.sent(REQ_PCM_OPEN).size(), 2u);
    EXPECT_EQ(d.sent(REQ_PCM_CLOSE).size(), 1u);
    EXPECT_TRUE(d.sent(REQ_PUT_CTL_VALUE).empty());
    EXPECT_EQ(velgor_pcm_state(raw), SND_PCM_STATE_SETUP);
    EXPECT_EQ(velgor_pcm_close(raw), 0);
    EXPECT_EQ(d.host().open_connections(), 0);
  }
}

}  // namespace
}  // namespace velgor::testing

namespace velgor::testing {
namespace {

TEST(Negotiation, OnlySigned16BitLittleEndianIsConverted) {
  driver::PcmInstance p = instance("PCM", 2, 48000);
  p.playback.formats = (1u << 2) | (1u << 10);
  Driver d(config_with(card_of("Generic", {}, {p})));
  velgor_pcm* raw = nullptr;
  ::testing::internal::CaptureStdout();
  // 32-bit samples at a rate the device lacks: the conversion cannot take them.
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 44100, 2, 10, &raw), ERR_STREAM_REFUSED);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(raw, nullptr);
  // At the device's own rate nothing needs converting.
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 10, &raw), 0);
  EXPECT_EQ(raw->conversion, nullptr);
  EXPECT_EQ(raw->period_bytes, 768 * 8);
  EXPECT_EQ(velgor_pcm_close(raw), 0);
}

}  // namespace
}  // namespace velgor::testing

namespace velgor::testing {
namespace {

TEST(Negotiation, PeriodOfNoBytesSendsNoHardwareParameters) {
  // A device that accepts a rate of 0 leaves a period of 0 frames; the open
  // path never asks for that rate, so go below it.
  driver::PcmInstance p = instance("PCM", 2);
  p.playback.rate_min = 0;
  Driver d(config_with(card_of("Generic", {}, {p})));
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(pcm_open_stream(0, 0, 0, 0, 2, 2, &pcm), ERR_BAD_STREAM);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_EQ(d.sent(REQ_PCM_HW_REFINE).size(), 2u);
  EXPECT_TRUE(d.sent(REQ_PCM_HW_PARAMS).empty());
  EXPECT_EQ(d.sent(REQ_PCM_CLOSE).size(), 1u);
  EXPECT_EQ(d.opens(), d.closes());
}

}  // namespace
}  // namespace velgor::testing
