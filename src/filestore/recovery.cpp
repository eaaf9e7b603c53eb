#include "filestore/recovery.h"

namespace filestore {

void MendAtOpen(FileStore& fs) {
  // One line per step, each a function of the file that owns the change it settles.
  (void)fs;
}

}  // namespace filestore
