#include "service/alsa_output.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>

namespace velgor::driver {
namespace {

class AlsaSink final : public OutputSink {
 public:
  explicit AlsaSink(snd_pcm_t* pcm, uint32_t frame_bytes) : pcm_(pcm), frame_bytes_(frame_bytes) {}
  ~AlsaSink() override { snd_pcm_close(pcm_); }

  void write(std::span<const std::byte> frames, uint32_t frame_count) override {
    const std::byte* p = frames.data();
    uint32_t left = frame_count;
    bool recovered = false;
    while (left > 0 && !failed_) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
      if (n > 0) {
        p += size_t(n) * frame_bytes_;
        left -= uint32_t(n);
      } else if (n == -EAGAIN) {
        return;  // the device is full: drop the rest
      } else if ((n == -EPIPE || n == -ESTRPIPE) && !recovered) {
        recovered = true;
        snd_pcm_prepare(pcm_);
      } else {
        std::fprintf(stderr, "velgor-driver: ALSA output: %s; no more output for this stream\n",
                     snd_strerror(int(n)));
        failed_ = true;
      }
    }
  }

 private:
  snd_pcm_t* pcm_;
  uint32_t frame_bytes_;
  bool failed_ = false;
};

}  // namespace

std::string probe_alsa_output(const std::string& device) {
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) return snd_strerror(rc);
  snd_pcm_close(pcm);
  return "";
}

OutputFactory alsa_output(const std::string& device) {
  return [device](const OutputFormat& f) -> std::unique_ptr<OutputSink> {
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc >= 0) {
      rc = snd_pcm_set_params(pcm, snd_pcm_format_t(f.format), SND_PCM_ACCESS_RW_INTERLEAVED,
                              f.channels, f.rate, 1, 500000);
    }
    if (rc < 0) {
      std::fprintf(stderr, "velgor-driver: ALSA output %s for card %u, instance %u: %s\n",
                   device.c_str(), f.card, f.instance, snd_strerror(rc));
      if (pcm) snd_pcm_close(pcm);
      return nullptr;
    }
    const ssize_t frame_bytes = snd_pcm_frames_to_bytes(pcm, 1);
    return std::make_unique<AlsaSink>(pcm, uint32_t(frame_bytes));
  };
}

}  // namespace velgor::driver
