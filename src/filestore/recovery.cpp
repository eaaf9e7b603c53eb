#include "filestore/recovery.h"

#include "filestore/mend_creates.h"

namespace filestore {

void MendAtOpen(FileStore& fs) {
  // One line per step, each a function of the file that owns the change it settles.
  MendCutCreates(fs);
}

}  // namespace filestore
