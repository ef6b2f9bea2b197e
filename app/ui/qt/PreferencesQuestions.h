#pragma once

#include "coordinator/FrontEnd.h"

#include <functional>
#include <string>

namespace relay {

/// What the GUI is given once the core has answered one of its questions.
template <class Value> using CoreAnswer = std::function<void(Value)>;

/// The preferences window's three questions to a core that runs on another thread. Asked on
/// the GUI thread, which goes on at once; the question travels to the core with the user's
/// commands, and each answer comes once, later, on the GUI thread, in its place among the
/// state the core shows. The answer's function is also let go there, so it may hold
/// what belongs to the GUI thread.
class PreferencesQuestions {
public:
    virtual ~PreferencesQuestions() = default;

    /// What the troubleshooting page shows.
    virtual void askTroubleshootingText(CoreAnswer<std::string> answer) = 0;
    /// What the Headset page shows.
    virtual void askHeadsetPorts(CoreAnswer<HeadsetPortsView> answer) = 0;
    /// Stores and applies the Headset page's choice; the answer is "" when done, else why
    /// not (English).
    virtual void askChooseHeadsetPort(const HeadsetPortChoice& choice,
                                      CoreAnswer<std::string> answer) = 0;
};

} // namespace relay
