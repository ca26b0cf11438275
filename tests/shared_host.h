// shared_host.h - one host for a whole test process.
#pragma once

#include <memory>

#include "ofx_host.h"

namespace tovrel::test {

// One host for the whole process: a module is loaded once.
inline tovrel::host::Host &sharedHost() {
  static const std::unique_ptr<tovrel::host::Host> shared = [] {
    auto h = std::make_unique<tovrel::host::Host>();
    h->start(TOVREL_BUNDLE);
    return h;
  }();
  return *shared;
}

}  // namespace tovrel::test
