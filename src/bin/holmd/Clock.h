// The wall clock of the data store, behind a seam.
//
// Every time the table compares against (expiry, time stamps, the "now" of a
// load) comes from holmd::now(): whole seconds since the epoch, 64-bit, so a
// 32-bit stored expiration is always compared against the full current time.
// Tests install a fixed clock with ScopedClock; production reads time().
// now() is thread-safe; installing a clock is for single-threaded tests.
#ifndef HOLMD_CLOCK_H_
#define HOLMD_CLOCK_H_

#include <cstdint>

namespace holmd {

typedef int64_t (*ClockFunction)();

// Seconds since the epoch from the installed clock (time() by default).
int64_t now();

// Installs `clock` (null: the system clock). Returns the one installed before.
ClockFunction setClock(ClockFunction clock);

}  // namespace holmd

#endif  // HOLMD_CLOCK_H_
