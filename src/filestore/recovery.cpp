#include "filestore/recovery.h"

#include "filestore/pending_change.h"

namespace filestore {

void MendAtOpen(FileStore& fs) {
  // One line per step, each a function of the file that owns the change it settles.
  (void)fs;
  MendPendingChanges(fs);  // deletes and chapter moves cut short (filestore/pending_change.h)
}

}  // namespace filestore
