/*
 * Connects the stream benchmarks to a library opened at run time. load_pcm_lib has to return ""
 * first, since write_all calls through the `write` and `wait` pointers it fills.
 * stereo_tone_second stands alone; its samples can go to write_all as bytes.
 */
#include "stream_client.h"

#include <dlfcn.h>

#include <cmath>

#include "harness.h"

namespace velgor::bench {

std::string load_pcm_lib(PcmLib& lib) {
  void* h = ::dlopen(velgor::testing::library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::string("dlopen: ") + ::dlerror();
  std::string missing;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    // Collects each missing name instead of stopping at the first, so that one run reports them
    // together.
    if (!fn) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  decltype(&velgor_startup_result) startup_result = nullptr;
  bind(startup_result, "velgor_startup_result");
  bind(lib.open, "velgor_pcm_open");
  bind(lib.prepare, "velgor_pcm_prepare");
  bind(lib.write, "velgor_pcm_write");
  bind(lib.wait, "velgor_pcm_wait");
  bind(lib.close, "velgor_pcm_close");
  if (!missing.empty()) return "not exported: " + missing;
  const char* reason = nullptr;
  if (startup_result(&reason) != 0) return std::string("the library refused to start: ") + (reason ? reason : "?");
  return "";
}

std::vector<int16_t> stereo_tone_second(int rate) {
  std::vector<int16_t> v(size_t(rate) * 2);
  for (int i = 0; i < rate; ++i) {
    const double t = double(i) / rate;
    // Both tones make whole cycles in one second, so the buffer can be repeated without a jump in
    // the sound.
    v[size_t(2 * i)] = int16_t(12000 * std::sin(2 * M_PI * 440 * t));
    v[size_t(2 * i + 1)] = int16_t(12000 * std::sin(2 * M_PI * 660 * t));
  }
  return v;
}

int32_t write_all(const PcmLib& lib, velgor_pcm* pcm, const unsigned char* data, int32_t bytes) {
  int32_t done = 0;
  while (done < bytes) {
    const int32_t r = lib.write(pcm, data + done, bytes - done);
    if (r > 0) {
      done += r;
    } else if (r == 0 || r == VELGOR_EAGAIN) {
      lib.wait(pcm, 1000);
    } else {
      // An error after a partial write comes back alone, without the count written so far.
      return r;
    }
  }
  return done;
}

}  // namespace velgor::bench
