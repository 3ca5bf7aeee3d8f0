#include "core/streams.h"

namespace velgor::driver {

struct Streams::Impl {
  Core& core;
};

Streams::Streams(Core& core) : impl_(std::make_unique<Impl>(Impl{core})) {}
Streams::~Streams() = default;

bool Streams::handle(StreamRequest& r) {
  r.status = wire::kStatusBadCommand;
  r.data_back = 0;
  return false;
}
std::optional<int32_t> Streams::wait_result(int32_t, Micros) { return std::nullopt; }
void Streams::close_connection(uint64_t) {}
void Streams::close_client(uint64_t) {}
void Streams::advance_to(Micros) {}
std::optional<Micros> Streams::next_event() const { return std::nullopt; }

}  // namespace velgor::driver
