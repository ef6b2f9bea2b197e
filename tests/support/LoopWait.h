#pragma once

#include "platform/EventLoop.h"

#include <future>
#include <type_traits>
#include <utility>

namespace vantrel::test {

/// Runs `call` on `loop` and waits for its result, so that a test thread may call what must
/// run on the loop. The loop must be running on a thread of its own; never call from it.
template <typename Call>
auto runOnLoop(EventLoop& loop, Call&& call) -> std::invoke_result_t<Call&> {
    using Result = std::invoke_result_t<Call&>;
    std::packaged_task<Result()> task(std::forward<Call>(call));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
}

} // namespace vantrel::test
