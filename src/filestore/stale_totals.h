#pragma once
// A novel's chapter and word totals whose refresh failed. The failure is only logged (the change
// that called for the refresh stands), and the novel is marked with an empty file
// ".totals-stale" in its folder; opening the store refreshes the totals of every marked novel and
// takes the mark away, so that the statistics do not show stale totals for good.
#include <string>

#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

// Logs the failure of the novel's totals refresh and marks the novel (a failure to mark it is
// logged too; a novel that is not there is not marked).
void NoteTotalsNotRefreshed(const FileStore& fs, const std::string& novel_id, const util::Error& why);
// Refreshes the totals of every marked novel and takes the mark away (a step of opening the store;
// a failure is logged and the mark stays for the next opening).
void RefreshStaleTotals(FileStore& fs);

}  // namespace filestore
