/*
 * Holds the open terminal sessions in a table guarded by one mutex and shared through a
 * shared_ptr. An id goes from free to claimed (in `opening`) through claim, then to listed (in
 * `sessions`) through insert, or back to free through release_claim. remove takes a listed session
 * out and shuts it down. Lookups hand out shared pointers, so callers keep a master or writer
 * after the lock is released.
 */
#include "commands/pty/pty_state.h"

#include <unordered_map>
#include <unordered_set>

namespace velmora::pty {

struct PtyState::Table {
  mutable std::mutex mutex;
  std::unordered_map<std::string, PtySession> sessions;
  // Ids being opened; a second claim for the same id fails before the session is listed.
  std::unordered_set<std::string> opening;
};

PtyState::PtyState(OutputBounds bounds) : table_(std::make_shared<Table>()), bounds_(bounds) {}

bool PtyState::claim(const std::string& id) {
  std::lock_guard lock(table_->mutex);
  if (table_->sessions.contains(id)) return false;
  return table_->opening.insert(id).second;
}

void PtyState::release_claim(const std::string& id) {
  std::lock_guard lock(table_->mutex);
  table_->opening.erase(id);
}

void PtyState::insert(const std::string& id, PtySession session) {
  std::lock_guard lock(table_->mutex);
  table_->opening.erase(id);
  table_->sessions.emplace(id, std::move(session));
}

std::shared_ptr<Locked<platform::PtyMaster>> PtyState::share_master(const std::string& id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(id);
  return it == table_->sessions.end() ? nullptr : it->second.master;
}

std::shared_ptr<platform::PtyInput> PtyState::share_writer(const std::string& id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(id);
  return it == table_->sessions.end() ? nullptr : it->second.writer;
}

bool PtyState::remove(const std::string& id) {
  std::lock_guard lock(table_->mutex);
  auto node = table_->sessions.extract(id);
  if (!node) return false;
  PtySession& session = node.mapped();
  // The queued writes fail with the kPtyEnded message, and all three handles are dropped while the
  // table lock is still held.
  session.stop->raise();
  session.writer->close(std::string(platform::kPtyEnded));
  session.master.reset();
  session.writer.reset();
  session.stop.reset();
  return true;
}

std::vector<std::string> PtyState::ids() const {
  std::lock_guard lock(table_->mutex);
  std::vector<std::string> out;
  out.reserve(table_->sessions.size());
  for (const auto& [id, session] : table_->sessions) out.push_back(id);
  return out;
}

}  // namespace velmora::pty
