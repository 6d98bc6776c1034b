// A request to stop what is under way, raised by a signal handler and seen by the
// FTP component's waits, so a transfer ends at once instead of at its time-out.
#pragma once

namespace korv {
namespace sys {

// Safe to call from a signal handler or from another thread.
void RequestStop();
bool StopRequested();
// Lowers the flag again, for a later run in the same process.
void ClearStopRequest();

}  // namespace sys
}  // namespace korv
