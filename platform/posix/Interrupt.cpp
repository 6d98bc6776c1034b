/*
 * Turns SIGINT, SIGTERM and SIGHUP into a stop flag that running code polls, and remembers the
 * first signal noted.
 */
#include "Interrupt.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace korv {
namespace sys {

namespace {

// Lock-free, so a signal handler may set it.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be signal-safe");

volatile sig_atomic_t g_signal = 0;

void OnSignal(int signo) {
    if (!g_signal) g_signal = signo;
    RequestStop();
}

}  // namespace

void RequestStop() { g_stop.store(true); }
bool StopRequested() { return g_stop.load(); }
// Leaves g_signal alone, so StopSignal() still reports the earlier signal.
void ClearStopRequest() { g_stop.store(false); }

void CatchStopSignals() {
    // Zeroed sa_flags means no SA_RESTART: a blocked system call can fail with EINTR, letting its
    // caller notice the stop.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

int StopSignal() { return g_signal; }

void NoteStopSignal(int signo) {
    if (!g_signal) g_signal = signo;
}

}  // namespace sys
}  // namespace korv
