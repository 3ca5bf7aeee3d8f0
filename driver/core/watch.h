// Descriptors that a card's device needs watched: the owner's event loop
// (the service's epoll loop) calls `ready` from its own thread when one has
// events, so devices need no thread or timer of their own.
#pragma once

#include <cstdint>
#include <functional>

namespace velgor::driver {

class DescriptorWatch {
 public:
  // poll()-style event bits that came (POLLIN, POLLOUT, POLLERR, POLLHUP...).
  using Ready = std::function<void(uint32_t events)>;
  virtual ~DescriptorWatch() = default;
  // Starts watching `fd` for `events`, or changes what is watched and who
  // is called. Events 0 keeps the descriptor but wakes only for errors and
  // hang-ups. Safe to call from inside a `ready`.
  virtual void watch(int fd, uint32_t events, Ready ready) = 0;
  // Stops watching `fd`; safe from inside a `ready`, also for its own fd.
  virtual void unwatch(int fd) = 0;
};

}  // namespace velgor::driver
