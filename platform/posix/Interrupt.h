// A request to stop what is under way, raised by a signal handler and seen by the
// FTP component's waits, so a transfer ends at once instead of at its time-out. Every
// program of the Linux build catches its stop signals here.
#pragma once

namespace korv {
namespace sys {

// Safe to call from a signal handler or from another thread.
void RequestStop();
bool StopRequested();
// Lowers the flag again, for a later run in the same process.
void ClearStopRequest();

// Catches SIGINT, SIGTERM and SIGHUP, without SA_RESTART so that a blocking wait returns:
// each raises the flag and is kept as the stop's signal when it is the first.
void CatchStopSignals();
// The signal that asked to stop first, or 0.
int StopSignal();
// Takes `signo` as the stop's signal when none has come, without raising the flag: a stop
// the program saw for itself (a terminal gone without a hang-up signal).
void NoteStopSignal(int signo);

}  // namespace sys
}  // namespace korv
