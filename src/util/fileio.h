#pragma once
// The file layer in one include: paths, whole-file reads, whole-file writes that a reader or a
// crash never sees half of, folder syncs and their collectors, and making and removing trees.
#include "util/atomic_write.h"
#include "util/dir_tree.h"
#include "util/file_read.h"
#include "util/folder_sync.h"
#include "util/paths.h"
