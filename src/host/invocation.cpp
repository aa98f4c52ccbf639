/*
 * Performs a command's single answer and formats the error texts for oversized answers and unknown
 * command names.
 */
#include "host/invocation.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::host {

void Responder::respond(Answer answer) {
  if (!fn_) {
    std::fputs("broken invariant: a command answered twice\n", stderr);
    std::abort();
  }
  // The callback is taken out and fn_ cleared before it runs, so any second respond, even one from
  // inside the callback, aborts.
  auto fn = std::move(fn_);
  fn_ = nullptr;
  fn(std::move(answer));
}

std::string answer_too_large(std::size_t size, std::size_t limit) {
  return fmt::format("answer too large for the page: {} bytes, at most {}", size, limit);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace velmora::host
