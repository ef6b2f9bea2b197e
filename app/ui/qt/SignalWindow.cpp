#include "ui/qt/SignalWindow.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace relay {
namespace {

constexpr std::array<const char*, 8> kBandKeys = {
    "signalBandDelta",   "signalBandTheta",    "signalBandLowAlpha", "signalBandHighAlpha",
    "signalBandLowBeta", "signalBandHighBeta", "signalBandLowGamma", "signalBandHighGamma"};
// Band powers are unsigned 24-bit values spread over decades: a log scale, full at 2^24.
const double kBandLogMax = std::log10(16777216.0);
// The fixed scales offered, as the trace's half-height in raw units.
constexpr int kScales[] = {100, 250, 500, 1000, 2000, 5000, 32768};

QColor stateColour(SignalState state) {
    switch (state) {
    case SignalState::Good:
        return QColor(0x2e, 0x9d, 0x3f);
    case SignalState::Poor:
        return QColor(0xd9, 0x8a, 0x00);
    case SignalState::NoContact:
    case SignalState::HeadsetOff:
        return QColor(0xc6, 0x28, 0x28);
    case SignalState::Waiting:
        break;
    }
    return QColor(0x70, 0x70, 0x70);
}

// What the window shows once the headset is off: the last values, plainly not live.
QColor offColour() {
    return QColor(0xa0, 0xa0, 0xa0);
}

} // namespace

/// Paints the window's model. The wave changes with every frame and everything else about
/// once a second, so a frame repaints the wave's rectangle alone unless more changed.
class SignalCanvas final : public QWidget {
public:
    explicit SignalCanvas(const SignalWindow& window) : window_(window) {
        setMinimumSize(640, 440);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    /// Repaints the wave only.
    void updateTrace() { update(traceRect()); }
    /// The texts the last full paint drew.
    const QStringList& drawnTexts() const { return drawn_; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        const QRect trace = traceRect();
        if (trace.contains(event->rect())) {
            paintTrace(p, trace);
            return;
        }
        drawn_.clear();
        p.fillRect(rect(), palette().window());
        paintHeader(p, trace);
        paintTrace(p, trace);
        paintReadings(p, trace.bottom() + kMargin);
    }

private:
    static constexpr int kMargin = 12;
    static constexpr int kTraceHeight = 200;

    /// Draws `text` and keeps it among the texts shown.
    void say(QPainter& p, const QRect& where, int flags, const QString& text) {
        p.drawText(where, flags, text);
        if (!drawn_.contains(text)) {
            drawn_ << text;
        }
    }
    bool off() const { return window_.model().state() == SignalState::HeadsetOff; }
    QString stateText() const {
        const SignalModel& m = window_.model();
        switch (m.state()) {
        case SignalState::Waiting:
            return window_.localized("signalWaiting");
        case SignalState::Good:
            return window_.localized("signalGood");
        case SignalState::Poor:
            return window_.localized("signalPoor").arg(m.poorSignalLevel());
        case SignalState::NoContact:
            return window_.localized("signalNoContact");
        case SignalState::HeadsetOff:
            break;
        }
        return offText("signalHeadsetOff");
    }
    /// The text of `key` naming when the headset went off.
    QString offText(std::string_view key) const {
        const auto since = window_.offSince();
        return window_.localized(key).arg(since ? since->toString(QStringLiteral("HH:mm:ss"))
                                                : QStringLiteral("–"));
    }

    QFont bigFont() const {
        QFont big = font();
        big.setPointSizeF(big.pointSizeF() * 1.4);
        big.setBold(true);
        return big;
    }
    int axisWidth() const { return fontMetrics().horizontalAdvance(QStringLiteral("-32768")) + 6; }
    QRect traceRect() const {
        const int top =
            kMargin + QFontMetrics(bigFont()).height() + kMargin / 2 + fontMetrics().height();
        return QRect(kMargin + axisWidth(), top, width() - 2 * kMargin - axisWidth(), kTraceHeight);
    }
    /// The trace's scale: the fixed one picked, or the kept samples' span with a margin.
    std::pair<int, int> scale() const {
        if (auto fixed = window_.fixedScale()) {
            return {-*fixed, *fixed};
        }
        auto [low, high] = window_.model().range();
        // A flat or empty trace still gets a span to draw in.
        const int pad = std::max(1, (high - low) / 20);
        return {low - pad, high + pad};
    }

    void paintHeader(QPainter& p, const QRect& trace) {
        const SignalModel& m = window_.model();
        const QFont big = bigFont();
        const int bigHeight = QFontMetrics(big).height();
        const QRect row(kMargin, kMargin, width() - 2 * kMargin, bigHeight);
        // The contact state first: what a person checks before anything else.
        p.setFont(big);
        p.setPen(stateColour(m.state()));
        say(p, row, Qt::AlignLeft | Qt::AlignVCenter, stateText());
        p.setFont(font());
        p.setPen(palette().windowText().color());
        // Off, no samples arrive: a rate of 0 would read as a fault of the relay.
        const QString rate = m.rawRate() && !off() ? QString::number(std::lround(*m.rawRate()))
                                                   : QStringLiteral("–");
        say(p, row, Qt::AlignRight | Qt::AlignVCenter,
            window_.localized("signalRate").arg(rate).arg(static_cast<qulonglong>(m.droppedRaw())));
        const int line = fontMetrics().height();
        say(p, QRect(kMargin, trace.top() - line, width(), line), Qt::AlignLeft,
            window_.localized(window_.fixedScale() ? "signalTrace" : "signalTraceAutoScaled"));
    }

    void paintTrace(QPainter& p, const QRect& trace) {
        const SignalModel& m = window_.model();
        const int line = fontMetrics().height();
        // Named, not bound: clang 14 cannot capture a structured binding in the lambdas below.
        const auto range = scale();
        const int low = range.first;
        const int high = range.second;
        // The scale's ends beside the trace, inside its height, clear of the title above.
        const QRect axis(kMargin, trace.top(), axisWidth() - 6, trace.height());
        p.fillRect(QRect(0, trace.top(), trace.left(), trace.height()), palette().window());
        p.setPen(palette().windowText().color());
        say(p, axis, Qt::AlignRight | Qt::AlignTop, QString::number(high));
        say(p, axis, Qt::AlignRight | Qt::AlignBottom, QString::number(low));

        p.fillRect(trace, palette().base());
        p.setPen(palette().mid().color());
        p.drawRect(trace.adjusted(0, 0, -1, -1));
        const double span = std::max(1, high - low);
        auto yOf = [&](int v) {
            const double f = std::clamp((v - low) / span, 0.0, 1.0);
            return trace.bottom() - f * (trace.height() - 1);
        };
        if (low < 0 && high > 0) {
            p.setPen(QPen(palette().mid().color(), 1, Qt::DotLine));
            p.drawLine(QPointF(trace.left(), yOf(0)), QPointF(trace.right(), yOf(0)));
        }
        // The window holds 4 s: x follows the sample's place in the full window, so the wave
        // fills from the left at first and scrolls once the window is full.
        const double perSample =
            static_cast<double>(trace.width()) / static_cast<double>(SignalModel::kCapacity);
        auto xOf = [&](std::size_t i) { return trace.left() + i * perSample; };
        p.save();
        p.setClipRect(trace);
        const auto samples = m.samples();
        if (!samples.empty()) {
            // Each pixel column's first, highest, lowest and last sample, joined: a few
            // points a pixel whatever the sample count, drawn without antialiasing, which
            // costs more than the wave gains from it at this density.
            points_.clear();
            std::size_t i = 0;
            const int columns = std::max(1, trace.width());
            for (int c = 0; c < columns && i < samples.size(); ++c) {
                const auto end = std::min(samples.size(),
                                          static_cast<std::size_t>(std::ceil((c + 1) / perSample)));
                if (end <= i) {
                    continue;
                }
                auto [lo, hi] = std::minmax_element(samples.begin() + static_cast<long>(i),
                                                    samples.begin() + static_cast<long>(end));
                const double x = xOf(i);
                points_.emplace_back(x, yOf(samples[i]));
                points_.emplace_back(x, yOf(*hi));
                points_.emplace_back(x, yOf(*lo));
                points_.emplace_back(x, yOf(samples[end - 1]));
                i = end;
            }
            p.setPen(QPen(off() ? offColour() : QColor(0x1f, 0x5f, 0xbf), 1));
            p.drawPolyline(points_.data(), static_cast<int>(points_.size()));
        }
        p.setPen(QPen(off() ? offColour() : QColor(0xe0, 0x6c, 0x00), 2));
        const QString blink = window_.localized("signalBlink");
        for (auto at : m.blinkMarks()) {
            const double x = xOf(at);
            p.drawLine(QPointF(x, trace.top()), QPointF(x, trace.bottom()));
            say(p, QRect(static_cast<int>(x) + 3, trace.top(), trace.width(), line),
                Qt::AlignLeft | Qt::AlignTop, blink);
        }
        if (off()) {
            // Over the frozen wave, so that no one reads it as live.
            p.setPen(palette().windowText().color());
            say(p, trace, Qt::AlignCenter | Qt::TextWordWrap, offText("signalHeadsetOffTrace"));
        }
        p.restore();
    }

    void paintReadings(QPainter& p, int y) {
        const SignalModel& m = window_.model();
        const QFontMetrics fm = fontMetrics();
        const int line = fm.height();
        // Attention and meditation, 0 to 100.
        const QString attention = window_.localized("signalAttention");
        const QString meditation = window_.localized("signalMeditation");
        const int label =
            std::max(fm.horizontalAdvance(attention), fm.horizontalAdvance(meditation)) + 8;
        auto meter = [&](const QString& name, std::optional<int> value, QColor colour) {
            p.setPen(palette().windowText().color());
            say(p, QRect(kMargin, y, label, line), Qt::AlignLeft, name);
            const QRect bar(kMargin + label, y + 2, width() - 2 * kMargin - label - 40, line - 4);
            p.fillRect(bar, palette().base());
            if (value) {
                QRect filled = bar;
                filled.setWidth(bar.width() * std::clamp(*value, 0, 100) / 100);
                p.fillRect(filled, off() ? offColour() : colour);
            }
            say(p, QRect(bar.right() + 6, y, 40, line), Qt::AlignLeft,
                value ? QString::number(*value) : QStringLiteral("–"));
            y += line + 4;
        };
        meter(attention, m.attention(), QColor(0x3b, 0x7d, 0xd8));
        meter(meditation, m.meditation(), QColor(0x7b, 0x4f, 0xc9));
        y += kMargin / 2;

        // The band powers on a log scale, its decades marked beside the bars; each bar's value
        // and name under it.
        p.setPen(palette().windowText().color());
        say(p, QRect(kMargin, y, width(), line), Qt::AlignLeft, window_.localized("signalBands"));
        y += line;
        const int bandsHeight = std::max(40, height() - y - 2 * line - kMargin);
        const int left = kMargin + axisWidth();
        const int slot = (width() - kMargin - left) / 8;
        const auto yOfPower = [&](double power) {
            const double f = std::clamp(std::log10(power + 1.0) / kBandLogMax, 0.0, 1.0);
            return static_cast<int>(std::lround(f * bandsHeight));
        };
        for (int decade = 0; decade <= 6; decade += 2) {
            const int at = y + bandsHeight - yOfPower(std::pow(10.0, decade));
            const QString mark =
                decade == 0 ? QStringLiteral("1") : QStringLiteral("10^%1").arg(decade);
            p.setPen(palette().windowText().color());
            say(p, QRect(kMargin, at - line / 2, axisWidth() - 6, line),
                Qt::AlignRight | Qt::AlignVCenter, mark);
            p.setPen(QPen(palette().mid().color(), 1, Qt::DotLine));
            p.drawLine(left, at, width() - kMargin, at);
        }
        for (std::size_t b = 0; b < kBandKeys.size(); ++b) {
            const int x = left + static_cast<int>(b) * slot;
            const QRect well(x + 6, y, slot - 12, bandsHeight);
            p.fillRect(well, palette().base());
            QString value = QStringLiteral("–");
            if (m.bands()) {
                const long long power = std::max((*m.bands())[b], 0LL);
                const int h = yOfPower(static_cast<double>(power));
                p.fillRect(QRect(well.left(), well.bottom() - h + 1, well.width(), h),
                           off() ? offColour() : QColor(0x2e, 0x9d, 0x8f));
                value = QString::number(power);
            }
            p.setPen(off() ? offColour() : palette().windowText().color());
            say(p, QRect(x, y + bandsHeight + 2, slot, line), Qt::AlignHCenter, value);
            p.setPen(palette().windowText().color());
            say(p, QRect(x, y + bandsHeight + 2 + line, slot, line), Qt::AlignHCenter,
                window_.localized(kBandKeys[b]));
        }
    }

    const SignalWindow& window_;
    std::vector<QPointF> points_; ///< the wave's points, kept for their storage
    QStringList drawn_;           ///< the texts of the last full paint
};

SignalWindow::SignalWindow(Watch watch, Localize texts)
    : watch_(std::move(watch)), localized_(std::move(texts)), frames_(std::make_unique<QTimer>()) {
    setWindowTitle(localized("signalWindowTitle"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* scaleLabel = new QLabel(localized("signalScale"), this);
    row->addWidget(scaleLabel);
    scale_ = new QComboBox(this);
    scaleLabel->setBuddy(scale_);
    scale_->addItem(localized("signalScaleAutomatic"), 0);
    for (int s : kScales) {
        scale_->addItem(QStringLiteral("±%1").arg(s), s);
    }
    row->addWidget(scale_);
    layout->addLayout(row);
    canvas_ = new SignalCanvas(*this);
    layout->addWidget(canvas_, 1);
    connect(scale_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const int s = scale_->itemData(index).toInt();
        fixedScale_ = s > 0 ? std::optional<int>(s) : std::nullopt;
        canvas_->update();
    });
    frames_->setInterval(kFrameInterval);
    frames_->setTimerType(Qt::CoarseTimer);
    connect(frames_.get(), &QTimer::timeout, this, [this] { frame(); });
}

// The core may already be gone when the window goes with the front-end: the feed it may
// still hold is the core's to drop.
SignalWindow::~SignalWindow() = default;

QString SignalWindow::localized(std::string_view key) const {
    return QString::fromStdString(localized_ ? localized_(key) : std::string{});
}

QStringList SignalWindow::shownTexts() const {
    QStringList texts{windowTitle()};
    for (const QLabel* label : findChildren<QLabel*>()) {
        texts << label->text();
    }
    for (int i = 0; i < scale_->count(); ++i) {
        texts << scale_->itemText(i);
    }
    return texts + canvas_->drawnTexts();
}

void SignalWindow::present() {
    show();
    if (isMinimized()) {
        showNormal();
    }
    raise();
    activateWindow();
}

bool SignalWindow::drawing() const {
    return frames_->isActive();
}

void SignalWindow::frame() {
    if (!feed_) {
        return;
    }
    auto taken = feed_->take();
    for (const auto& event : taken.events) {
        model_.apply(event);
    }
    model_.countSkipped(taken.skippedRaw);
    model_.tick(SignalModel::Clock::now());
    if (model_.state() != SignalState::HeadsetOff) {
        offSince_.reset();
    } else if (!offSince_) {
        offSince_ = QDateTime::currentDateTime();
    }
    // An automatic scale moves with the samples: the scale's labels are in the wave's
    // rectangle, so the wave alone still repaints everything that changed with them.
    if (model_.readingsRevision() != drawnReadings_) {
        drawnReadings_ = model_.readingsRevision();
        drawnTrace_ = model_.traceRevision();
        canvas_->update();
    } else if (model_.traceRevision() != drawnTrace_) {
        drawnTrace_ = model_.traceRevision();
        canvas_->updateTrace();
    }
}

void SignalWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!feed_) {
        model_.reset(SignalModel::Clock::now());
        offSince_.reset();
        feed_ = std::make_shared<SignalFeed>();
        watch_(feed_);
    }
    followVisibility();
}

void SignalWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising hides too on some desktops: only a window no longer shown at all lets go.
    if (!isMinimized() && feed_) {
        watch_(nullptr);
        feed_.reset();
    }
    followVisibility();
}

void SignalWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        followVisibility();
    }
}

void SignalWindow::followVisibility() {
    if (feed_ && isVisible() && !isMinimized()) {
        if (!frames_->isActive()) {
            frames_->start();
            frame();
        }
    } else {
        frames_->stop();
    }
}

} // namespace relay
