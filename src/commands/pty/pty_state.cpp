#include "commands/pty/pty_state.h"

namespace velmora::pty {

struct PtyState::Table {};

PtyState::PtyState() : table_(std::make_shared<Table>()) {}

}  // namespace velmora::pty
