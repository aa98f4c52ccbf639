#pragma once

#include <memory>

namespace velmora::pty {

// The open terminal sessions, keyed by the id their caller chose.
class PtyState {
 public:
  PtyState();

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace velmora::pty
