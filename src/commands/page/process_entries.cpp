/*
 * Entries for the process commands; only process_kill reads keys, decoding a pid and an optional
 * force before calling the kill tool and answering null on success.
 */
#include "commands/page/arg_lists.h"
#include "commands/page/entries.h"
#include "commands/process/process_tools.h"
#include "util/json_writer.h"
#include "util/record.h"

namespace velmora::page {

asio::awaitable<host::Answer> entry_process_list(const Args& args, host::AppHandle&) {
  (void)args;
  const auto list = co_await process::process_list();
  util::JsonWriter w(list.size() * 200 + 2);
  util::write_records<process::ProcessInfo>(w, list);
  co_return w.take();
}

asio::awaitable<host::Answer> entry_process_kill(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::process_kill);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // force stays an optional<bool> and goes to the tool as it is, so an absent and a null force
  // both arrive as an empty optional.
  const auto [pid, force] = *decoded;
  auto killed = process::process_kill(pid, force);
  if (!killed) co_return std::unexpected(std::move(killed.error()));
  co_return null_answer();
}

asio::awaitable<host::Answer> entry_process_self(const Args& args, host::AppHandle&) {
  (void)args;
  co_return std::to_string(process::process_self());
}

}  // namespace velmora::page
