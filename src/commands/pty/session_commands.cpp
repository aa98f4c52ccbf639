/*
 * Implements write, resize, kill and list on an existing PtyState; a missing id answers "pty
 * session `id` not found". pty_write hands an owned copy of the data to the session's input and
 * suspends until the input's completion is posted back to the task's executor. Resize holds the
 * shared master's own lock while it resizes.
 */
#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include "commands/pty/pty_commands.h"

namespace velmora::pty {

namespace {

std::unexpected<std::string> not_found(const std::string& id) {
  return std::unexpected(fmt::format("pty session `{}` not found", id));
}

// Resumes the task on its own executor once the input has written the bytes or failed them.
asio::awaitable<std::expected<void, std::string>> written(std::shared_ptr<platform::PtyInput> input,
                                                          std::string bytes) {
  using Result = std::expected<void, std::string>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, std::shared_ptr<platform::PtyInput> input, std::string bytes) {
        // The completion is posted to the handler's associated executor, so the task resumes there
        // rather than on the thread that ran the callback.
        input->write(std::move(bytes), [handler = std::move(handler)](Result result) mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(input), std::move(bytes));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> pty_write(const PtyState& state, const std::string& id,
                                                            std::string_view data) {
  auto input = state.share_writer(id);
  if (!input) co_return not_found(id);
  // The view is copied into an owned string because the write completes only after this frame
  // suspends.
  std::string bytes(data);
  auto done = co_await written(std::move(input), std::move(bytes));
  if (!done) co_return std::unexpected("write: " + done.error());
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> pty_resize(const PtyState& state, const std::string& id, std::uint16_t cols,
                                            std::uint16_t rows) {
  auto master = state.share_master(id);
  if (!master) return not_found(id);
  std::lock_guard lock(master->mutex);
  // The platform call takes rows before cols, the reverse of this function's parameters.
  if (auto resized = master->value.resize(rows, cols); !resized)
    return std::unexpected("resize: " + resized.error());
  return {};
}

std::expected<void, std::string> pty_kill(PtyState& state, const std::string& id) {
  // Kill only unlists and stops the session; its "pty:exit" event is emitted later by the reader.
  if (!state.remove(id)) return not_found(id);
  return {};
}

std::vector<std::string> pty_list(const PtyState& state) { return state.ids(); }

}  // namespace velmora::pty
