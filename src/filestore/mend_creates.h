#pragma once
// Mending at the store's opening what creates cut short (a power cut, a killed process, a failed
// take-back) left before their commit point: the folders of a novel, a volume or a chapter whose
// record file never came, and the ids that a volume's or a novel's order already named for them.
#include "filestore/store.h"

namespace filestore {

// Removes, under each novel:
//  - a novel folder without "meta.md" that holds nothing but empty "volumes" and "assets" folders;
//  - a volume folder without "meta.md" that holds nothing but an empty "chapters" folder, with its
//    id in the novel's `volume_orders`;
//  - a chapter folder without "content.md" that holds nothing but an empty "snapshots" folder, with
//    its id in the volume's `chapter_orders`.
// Anything else is left as it is, and logged: a folder that holds any other file or folder may
// hold the writer's text (a sync tool that has not brought the record file yet, a copy by hand). The ids go from the order first, then the folders, one sync per folder that held
// them; what cannot be done is logged and left for the next opening.
void MendCutCreates(FileStore& fs);

}  // namespace filestore
