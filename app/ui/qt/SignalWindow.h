#pragma once

#include "coordinator/SignalModel.h"

#include <QDateTime>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QComboBox;
class QTimer;

namespace relay {

class SignalCanvas;

/// The live view of the headset: the raw wave of the last four seconds with the blinks on
/// it, the contact state, attention and meditation, the band powers, the sample rate and the
/// relay's drop count. It reads the relay's own records while it is shown, and stops when it
/// is closed; everything it shows is decided by its SignalModel. Each band bar has its value
/// and name under it, beside the bars' log scale. Once the headset goes off, the wave and the
/// readings stay as they were last, greyed, and the window says since when.
class SignalWindow final : public QWidget {
public:
    /// Hands the window's feed to the core when it is shown, null when it is closed.
    using Watch = std::function<void(std::shared_ptr<ReadingObserver>)>;
    /// The text of a localisation key.
    using Localize = std::function<std::string(std::string_view key)>;
    /// Redraws at most this often.
    static constexpr std::chrono::milliseconds kFrameInterval{33};

    /// A hidden window, its texts from `texts`.
    SignalWindow(Watch watch, Localize texts);
    ~SignalWindow() override;

    SignalWindow(const SignalWindow&) = delete;
    SignalWindow& operator=(const SignalWindow&) = delete;

    /// Shows the window, or brings it to the front when it is open.
    void present();
    /// Takes what the relay delivered since the last frame and redraws if anything changed.
    void frame();

    const SignalModel& model() const { return model_; }
    /// The fixed half-height of the trace in raw units, or empty for the automatic scale.
    std::optional<int> fixedScale() const { return fixedScale_; }
    /// Whether frames are being taken (shown and not minimised).
    bool drawing() const;
    /// When the headset went off, while it is off.
    const std::optional<QDateTime>& offSince() const { return offSince_; }
    /// The text of `key`.
    QString localized(std::string_view key) const;
    /// Every text the window shows now: its title, its controls' and what the last full
    /// paint drew.
    QStringList shownTexts() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    /// Starts or stops the frames as the window is seen or not.
    void followVisibility();

    Watch watch_;                       ///< subscribes the feed in the core
    Localize localized_;                ///< the texts
    std::optional<QDateTime> offSince_; ///< see offSince()
    std::shared_ptr<SignalFeed> feed_;  ///< what the relay delivers, while shown
    SignalModel model_;                 ///< what is shown
    std::optional<int> fixedScale_;     ///< see fixedScale()
    std::uint64_t drawnTrace_ = 0;      ///< the model's trace revision last drawn
    std::uint64_t drawnReadings_ = 0;   ///< the model's readings revision last drawn
    QComboBox* scale_ = nullptr;        ///< the scale picker (owned by the window)
    SignalCanvas* canvas_ = nullptr;    ///< draws the model (owned by the window)
    std::unique_ptr<QTimer> frames_;    ///< paces the frames
};

} // namespace relay
