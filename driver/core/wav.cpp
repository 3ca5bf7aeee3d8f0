/*
 * Turns a stream of frames into a WAV file on disk, and loads a 16-bit PCM file whole into memory.
 * On the writing side, frames collect in held_, go to the file in large blocks, and the header at
 * offset 0 is rewritten from data_bytes_, the bytes that really got there. fd_ is the state of the
 * writer: below 0, append, sync and close do nothing.
 */
#include "core/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "wavfile/wav.h"

namespace velgor::driver {

// The order of the tests matters, as each range leaves out what returned above it: 16 passes the
// first three and gets 64, while 20 is caught at once and gets 8.
uint32_t format_physical_bits(uint32_t format) {
  if (format <= 1 || format == 20 || format == 21) return 8;
  if (format <= 5) return 16;
  if (format <= 15 || format == 18 || format == 19) return 32;
  if (format <= 17) return 64;
  if (format >= 32 && format <= 43) return 24;
  return 0;  // 22 (ADPCM) and the codes without a meaning
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, uint32_t format, uint32_t channels, uint32_t rate) {
  // A writer may be opened again: the file before must get its held samples and last header while
  // fd_ still refers to it.
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  path_ = path;
  tag_ = (format == 14 || format == 16) ? wav::kTagFloat : wav::kTagPcm;
  channels_ = uint16_t(channels);
  rate_ = rate;
  bits_ = uint16_t(format_physical_bits(format));
  data_bytes_ = 0;
  held_.clear();
  held_.reserve(kBufferBytes);
  write_header();
  // The samples follow the header with plain sequential writes.
  ::lseek(fd_, off_t(wav::kHeaderBytes), SEEK_SET);
  synced_ = std::chrono::steady_clock::now();
  return true;
}

void WavWriter::write_header() {
  // pwrite leaves the file offset alone, so an update in mid-stream does not move where the next
  // samples go.
  const auto h = wav::header(tag_, channels_, rate_, bits_, data_bytes_);
  // Best effort: a full disk must not stop the stream.
  [[maybe_unused]] const ssize_t n = ::pwrite(fd_, h.data(), h.size(), 0);
}

// Best effort as well; what did not reach the file is not counted, so the
// header never claims more than the file holds.
void WavWriter::write_out(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data_bytes_ += uint64_t(n);
    // A short write goes round again with the rest: 4096 taken of 10000 leaves 5904.
    bytes = bytes.subspan(size_t(n));
  }
}

void WavWriter::append(std::span<const std::byte> frames) {
  if (fd_ < 0 || frames.empty()) return;
  // What is held goes out first to keep the samples in order. With 260000 bytes held and 4000
  // arriving, 264000 exceeds 262144, so the 260000 are written and the 4000 held.
  if (held_.size() + frames.size() > kBufferBytes) {
    write_out(held_);
    held_.clear();
  }
  if (frames.size() >= kBufferBytes)
    write_out(frames);
  else
    held_.insert(held_.end(), frames.begin(), frames.end());
  if (std::chrono::steady_clock::now() - synced_ >= kSyncInterval) sync();
}

void WavWriter::sync() {
  if (fd_ < 0) return;
  write_out(held_);
  held_.clear();
  write_header();
  synced_ = std::chrono::steady_clock::now();
}

void WavWriter::close() {
  if (fd_ < 0) return;
  sync();
  ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

WavData read_wav16(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error(path + ": cannot read the WAV file");
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  const auto fail = [&](const std::string& why) { throw std::runtime_error(path + ": " + why); };
  wav::Layout layout;
  std::string error;
  if (!wav::read_layout(f, layout, error)) fail(error);
  if (layout.tag != wav::kTagPcm || layout.bits != 16) fail("not 16-bit PCM");
  if (layout.channels == 0 || layout.channels > 32 || layout.rate == 0) {
    fail("bad channel count or rate");
  }
  WavData w;
  w.channels = layout.channels;
  w.rate = layout.rate;
  // A writer that died leaves a size past the end: take what is there.
  const uint64_t bytes = std::min<uint64_t>(layout.declared_bytes, layout.present_bytes);
  // Whole frames only: 1003 bytes of stereo give 1003 / 4 = 250 frames, so 500 samples. The
  // channel check above rules out a division by zero.
  w.samples.resize(bytes / (2 * w.channels) * w.channels);
  if (std::fseek(f, long(layout.data_offset), SEEK_SET) != 0 ||
      std::fread(w.samples.data(), 2, w.samples.size(), f) != w.samples.size()) {
    fail("cannot read the samples");
  }
  return w;
}

}  // namespace velgor::driver
