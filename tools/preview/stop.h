// stop.h - Ctrl-C, SIGTERM and SIGHUP stop a run at the next step.
//
// The handler only records the signal. It is installed without
// SA_RESTART, so a write blocked on a stalled ffmpeg returns, and a
// signal that lands on another thread is passed on to the main thread
// for the same reason. The run then keeps what is finished, removes what
// is not, and exits with 128 + the signal's number.
#pragma once

#include <string>

#include "errors.h"

namespace preview {

// Installs the handlers; call from the main thread.
void catchStopSignals();
// The first stop signal received, 0 while none has arrived.
int stopSignal();
// "interrupted" for Ctrl-C, "stopped by SIGTERM" and the like.
std::string stopName(int signal);
// Throws Interrupted when a stop signal has arrived.
void throwIfStopped();

}  // namespace preview
