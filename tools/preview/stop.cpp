// stop.cpp - the stop signals' handler.
#include "stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace preview {
namespace {

std::atomic<int> received{0};
pthread_t mainThread;

extern "C" void onStop(int sig) {
  int none = 0;
  received.compare_exchange_strong(none, sig);
  if (!pthread_equal(pthread_self(), mainThread))
    pthread_kill(mainThread, sig);
}

}  // namespace

void catchStopSignals() {
  mainThread = pthread_self();
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocked calls return EINTR
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(sig, &action, nullptr);
    sigaddset(&stops, sig);
  }
  // A parent may have left them blocked; they are ours to act on now.
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

int stopSignal() {
  return received.load();
}

std::string stopName(int sig) {
  return sig == SIGINT    ? "interrupted"
         : sig == SIGTERM ? "stopped by SIGTERM"
         : sig == SIGHUP  ? "stopped by SIGHUP"
                          : "stopped by signal " + std::to_string(sig);
}

void throwIfStopped() {
  if (const int sig = stopSignal())
    throw Interrupted(sig, stopName(sig) + "; nothing was written");
}

}  // namespace preview
