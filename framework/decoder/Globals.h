#pragma once

#include "decoder/VNBlink.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace vantrel {

/// The payload of the packet being received: one buffer for the whole process.
extern std::uint8_t payload[256];

/// The blink detector that receives every raw sample; a new one replaces it each time a
/// decoder (and so a headset link) is created. Never empty.
extern std::unique_ptr<VNBlink> blink;

/// Guards the reading dictionary and the decoder's locked CSV rows; the link's dispatch
/// thread holds it while it takes a batch and calls its delegate. Not recursive.
extern std::mutex lock;

} // namespace vantrel
