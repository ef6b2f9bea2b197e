#pragma once

#include <chrono>
#include <functional>

namespace vantrel::relayworld {

/// Polls `done` every `step` until it holds or `timeout` passes; returns its last answer.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5),
               std::chrono::milliseconds step = std::chrono::milliseconds(2));

} // namespace vantrel::relayworld
