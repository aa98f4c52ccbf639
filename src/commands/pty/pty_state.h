#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pty.h"

namespace velmora::pty {

template <class T>
struct Locked {
  explicit Locked(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
};

// One open terminal session. The child and the output reader belong to the session's reader, which
// also writes what `writer` queues.
struct PtySession {
  std::shared_ptr<Locked<platform::PtyMaster>> master;
  std::shared_ptr<platform::PtyInput> writer;
  std::shared_ptr<platform::PtyStop> stop;
};

// How far a session's output may run ahead of the page. While the page has not taken the last
// "pty:data" event, the reads that follow are gathered into one event of up to `event_bytes`;
// once `held_bytes` of payload wait for the page, the terminal is not read until some are taken,
// and the program in it blocks on its writes as in any terminal.
struct OutputBounds {
  std::size_t event_bytes = 64 * 1024;
  std::size_t held_bytes = 1024 * 1024;
};

// The open terminal sessions, keyed by the id their caller chose. Its lock is held only to claim,
// insert, look up or remove a session and to copy the ids, never while a session's own locks are
// awaited.
class PtyState {
 public:
  explicit PtyState(OutputBounds bounds = {});
  const OutputBounds& bounds() const { return bounds_; }

  // False when the id is listed or being opened; otherwise the id is taken until insert or
  // release_claim.
  bool claim(const std::string& id);
  void release_claim(const std::string& id);
  // Lists a claimed id.
  void insert(const std::string& id, PtySession session);

  std::shared_ptr<Locked<platform::PtyMaster>> share_master(const std::string& id) const;
  std::shared_ptr<platform::PtyInput> share_writer(const std::string& id) const;
  // Unlists the session, raises its stop flag, fails its queued writes and lets go of its handles;
  // false when not listed.
  bool remove(const std::string& id);
  std::vector<std::string> ids() const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
  OutputBounds bounds_;
};

}  // namespace velmora::pty
