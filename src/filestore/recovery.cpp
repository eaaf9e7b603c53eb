#include "filestore/recovery.h"

#include "filestore/assets.h"

namespace filestore {

void MendAtOpen(FileStore& fs) {
  // One line per step, each a function of the file that owns the change it settles.
  SettleAssetCopies(fs);  // assets.h
}

}  // namespace filestore
