#pragma once
// What the system tells of the processes that run on this machine.
#include <optional>

namespace util {

// The machine's boot time in seconds since the epoch, to the second ("btime" of /proc/stat), or -1.
long long BootTime();

// The earliest time, in nanoseconds since the epoch, at which the process of that id can have
// started (its start in clock ticks since boot, field 22 of /proc/<pid>/stat, plus `boot`, the boot
// time that BootTime gives); nullopt when no process has that id; 0 when one runs whose start
// cannot be read.
std::optional<long long> ProcessStartedAt(long pid, long long boot);

}  // namespace util
