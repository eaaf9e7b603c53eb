#include "filestore/recovery.h"

#include "filestore/assets.h"
#include "filestore/mend_creates.h"
#include "filestore/pending_change.h"
#include "filestore/stale_totals.h"

namespace filestore {

void MendAtOpen(FileStore& fs) {
  // One line per step, each a function of the file that owns the change it settles.
  MendPendingChanges(fs);  // deletes and chapter moves cut short (filestore/pending_change.h)
  MendCutCreates(fs);      // creates cut short before their commit point (filestore/mend_creates.h)
  SettleAssetCopies(fs);   // an asset found in two type folders after a cut type change (assets.h)
  RefreshStaleTotals(fs);  // totals whose refresh failed, once the changes above are settled
}

}  // namespace filestore
