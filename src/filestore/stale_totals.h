#pragma once
// A novel's chapter and word totals that may not agree with its chapters: a change of the chapters
// cut short before the totals were written (a killed process, a power cut), a refresh that failed
// (only logged: the change that called for it stands), a chapter written by another program.
// Opening the store brings the totals of every novel in line with its chapters. A failed refresh
// also marks the novel with an empty file ".totals-stale" in its folder, which the opening takes
// away once the totals agree.
#include <string>

#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

// Logs the failure of the novel's totals refresh and marks the novel (a failure to mark it is
// logged too; a novel that is not there is not marked).
void NoteTotalsNotRefreshed(const FileStore& fs, const std::string& novel_id, const util::Error& why);
// Brings the totals of every novel in line with its chapters (writing only those that differ) and
// takes the marks away (a step of opening the store; a failure is logged, and the next opening
// tries again). The chapters are read for it and not kept in memory.
void RefreshStaleTotals(FileStore& fs);

}  // namespace filestore
