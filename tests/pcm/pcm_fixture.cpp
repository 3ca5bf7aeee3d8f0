/*
 * Runs the library against an in-process driver for one test, and lets the test look at both sides
 * of the exchange. Requests and handle counts come from the transport, answers from the host's
 * log, and played samples from WAV files in a temporary directory. Connection ids are gathered
 * from that log whenever it is cleared, so that a later kill can still reach them all.
 */
#include "pcm_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "channel/channel.h"
#include "core/wav.h"

namespace velgor::testing {
namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/velgor-pcm-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array. On failure the
  // empty string makes the constructor report it and the destructor skip the removal.
  const char* made = ::mkdtemp(tmpl);
  return made ? made : "";
}

}  // namespace

Driver::Driver(driver::Config config) : dir_(make_temp_dir()) {
  EXPECT_FALSE(dir_.empty()) << "no temporary directory";
  config.record_dir = dir_;
  transport_ = std::make_unique<InProcessTransport>(std::move(config));
  clear();
}

Driver::~Driver() {
  transport_.reset();  // closes what is left open, and with it the WAV files
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<SentRequest> Driver::sent(uint32_t code) const {
  std::vector<SentRequest> out;
  for (auto& s : transport_->sent()) {
    if (s.code == code) out.push_back(std::move(s));
  }
  return out;
}

std::vector<driver::LoggedRequest> Driver::answered(uint32_t code) const {
  std::vector<driver::LoggedRequest> out;
  for (auto& l : transport_->host().log()) {
    if (l.code == code) out.push_back(std::move(l));
  }
  return out;
}

void Driver::clear() {
  // The running totals must be taken before the transport is cleared, and the connections before
  // the log is.
  opens_before_ += transport_->opens();
  closes_before_ += transport_->closes();
  transport_->clear();
  for (const auto& l : transport_->host().log()) connections_.insert(l.connection);
  transport_->host().clear_log();
}

std::vector<int16_t> Driver::played(size_t n) const {
  transport_->host().sync_recordings();
  // card<C>-pcm<I>-<NNNN>.wav: NNNN counts the streams in opening order.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    const auto dash = name.rfind('-');
    // Keyed by the part after the last dash, so card0-pcm2-0000.wav sorts before
    // card0-pcm0-0001.wav.
    if (dash != std::string::npos) files.emplace_back(name.substr(dash + 1), e.path().string());
  }
  std::sort(files.begin(), files.end());
  if (n >= files.size()) {
    ADD_FAILURE() << "no WAV file for playback stream " << n;
    return {};
  }
  return driver::read_wav16(files[n].second).samples;
}

void Driver::kill() {
  // Set before the connections drop, so the library cannot open a new one in between.
  transport_->set_device_missing(true);
  for (const auto& l : transport_->host().log()) connections_.insert(l.connection);
  for (const uint64_t c : connections_) transport_->host().disconnect(c);
}

int32_t raw_write(velgor_pcm* stream, const std::vector<int16_t>& samples) {
  request_block block{};
  block.target = static_cast<int32_t>(stream->stream_id);
  block.byte_count = static_cast<int32_t>(samples.size() * 2);
  const int status = channel::send_request(stream->device_handle, REQ_PCM_WRITE, &block,
                                           sizeof block, const_cast<int16_t*>(samples.data()),
                                           static_cast<uint32_t>(block.byte_count));
  return status == 0 ? block.result : ERR_REQUEST_FAILED;
}

}  // namespace velgor::testing
