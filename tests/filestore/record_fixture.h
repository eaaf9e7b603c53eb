#pragma once
// The store fixture under its older name, for tests that still include it here.
#include "support/store_fixture.h"

namespace filestore::testing {
using RecordTest = ::testing_support::StoreTest;
}  // namespace filestore::testing
