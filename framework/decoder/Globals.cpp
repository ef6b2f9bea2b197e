/*
 * Defines the decoder's process-wide state; the detector exists from static initialisation
 * onwards.
 */
#include "decoder/Globals.h"

namespace vantrel {

std::uint8_t payload[256] = {};
std::unique_ptr<VNBlink> blink = std::make_unique<VNBlink>();
std::mutex lock;

} // namespace vantrel
