#include <fmt/format.h>

#include "commands/pty/pty_commands.h"

namespace velmora::pty {

namespace {

std::unexpected<std::string> not_found(const std::string& id) {
  return std::unexpected(fmt::format("pty session `{}` not found", id));
}

}  // namespace

std::expected<void, std::string> pty_write(const PtyState& state, const std::string& id,
                                           std::string_view data) {
  auto writer = state.share_writer(id);
  if (!writer) return not_found(id);
  std::lock_guard lock(writer->mutex);
  if (auto written = writer->value.write_all(data); !written)
    return std::unexpected("write: " + written.error());
  if (auto flushed = writer->value.flush(); !flushed) return std::unexpected("flush: " + flushed.error());
  return {};
}

std::expected<void, std::string> pty_resize(const PtyState& state, const std::string& id, std::uint16_t cols,
                                            std::uint16_t rows) {
  auto master = state.share_master(id);
  if (!master) return not_found(id);
  std::lock_guard lock(master->mutex);
  if (auto resized = master->value.resize(rows, cols); !resized)
    return std::unexpected("resize: " + resized.error());
  return {};
}

std::expected<void, std::string> pty_kill(PtyState& state, const std::string& id) {
  if (!state.remove(id)) return not_found(id);
  return {};
}

std::vector<std::string> pty_list(const PtyState& state) { return state.ids(); }

}  // namespace velmora::pty
