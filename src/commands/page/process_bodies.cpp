/*
 * Bodies that list processes as a JSON array of records, sizing the writer at 200 bytes per
 * process plus 2, and that answer process_self's value as a bare decimal number.
 */
#include "commands/page/bodies.h"
#include "commands/process/process_tools.h"
#include "util/json_writer.h"
#include "util/record.h"

namespace velmora::page::body {

asio::awaitable<host::Answer> process_list() {
  const auto list = co_await process::process_list();
  util::JsonWriter w(list.size() * 200 + 2);
  util::write_records<process::ProcessInfo>(w, list);
  co_return w.take();
}

host::Answer process_self() { return std::to_string(process::process_self()); }

}  // namespace velmora::page::body
