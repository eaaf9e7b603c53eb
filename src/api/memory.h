#pragma once
// The long-lived server gives memory back to the system after large answers, so that a listing of
// thousands of chapters does not leave its size resident for the rest of the session.

namespace api {

// Set once at start-up: blocks of a megabyte or more (large answers and the lists behind them) are
// mapped on their own and go back to the system when freed, whatever sizes were freed before.
void LimitAllocatorRetention();

// Answers of at least this many bytes give back what the allocator holds free once they are built.
inline constexpr unsigned long kReleaseAfterAnswerBytes = 1UL << 20;

// Gives the free memory of every allocator arena back to the system.
void ReleaseFreeMemory();

}  // namespace api
