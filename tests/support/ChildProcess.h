#pragma once

#include "harness/ChildProcess.h"

namespace vantrel::test {

using harness::ChildProcess;

} // namespace vantrel::test
