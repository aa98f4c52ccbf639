#include "host/invocation.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::host {

void Responder::respond(Answer answer) {
  if (!fn_) {
    std::fputs("broken invariant: a command answered twice\n", stderr);
    std::abort();
  }
  auto fn = std::move(fn_);
  fn_ = nullptr;
  fn(std::move(answer));
}

}  // namespace velmora::host
