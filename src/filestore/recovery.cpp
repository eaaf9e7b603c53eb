#include "filestore/recovery.h"

#include "filestore/stale_totals.h"

namespace filestore {

void MendAtOpen(FileStore& fs) {
  // One line per step, each a function of the file that owns the change it settles.
  RefreshStaleTotals(fs);
}

}  // namespace filestore
