#pragma once

#include "harness/TempDir.h"

namespace vantrel::test {

using harness::readText;
using harness::TempDir;
using harness::writeText;

} // namespace vantrel::test
