#pragma once
// What a change that was cut short (a power cut, a failing disk, a failed undo) left in the data
// folder is settled when the store opens, before anyone else uses it: each change of several files
// has one commit point, and what lies before it is removed, what lies after it is finished.
#include "filestore/store.h"

namespace filestore {

// Runs every mending step on the store's data folder, in order. Each step logs what it mends and
// what it cannot; none stops the opening.
void MendAtOpen(FileStore& fs);

}  // namespace filestore
