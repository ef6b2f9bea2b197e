#pragma once

#include <cstdint>

namespace vantrel {
struct ReadingBatch;
}

namespace relay {

/// Sees, inside the relay, what clients are sent: a live view of the headset that needs no
/// connection of its own. Set one with RelayCoordinator::setReadingObserver.
class ReadingObserver {
public:
    virtual ~ReadingObserver() = default;

    /// A batch has been handed to every client; `droppedRawTotal` counts the raw records the
    /// link dropped at its bound since the relay started. Runs on the link's loop: copy what
    /// is needed and return at once.
    virtual void batchFannedOut(const vantrel::ReadingBatch& batch,
                                std::uint64_t droppedRawTotal) = 0;
    /// The link-lost record went to the raw clients; on the link's loop too, behind the
    /// batches fanned out before it.
    virtual void linkLostSent() = 0;
};

} // namespace relay
