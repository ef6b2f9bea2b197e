#include "coordinator/ResourceProvider.h"
#include "decoder/ReadingDictionary.h"
#include "program/Resources.h"
#include "program/Troubleshooting.h"
#include "ui/qt/PreferencesWindow.h"
#include "ui/qt/SignalWindow.h"

#include "relayworld/TempDir.h"
#include "support/QtWait.h"
#include "support/Screenshot.h"
#include "support/ThreadSanitizer.h"

#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace relay {
namespace {

using vantrel::test::pumpUntil;
using Catalogue = std::map<std::string, std::string, std::less<>>;

const Catalogue& catalogue(const std::string& language) {
    static std::map<std::string, Catalogue> read;
    auto [it, fresh] = read.try_emplace(language);
    if (fresh) {
        it->second =
            Resources::readCatalogue(std::string(VANTREL_RESOURCE_DIR) + "/po/" + language + ".po");
    }
    return it->second;
}

/// The texts of one catalogue, as the program would show them in that language.
class CatalogueTexts final : public ResourceProvider {
public:
    explicit CatalogueTexts(std::string language) : texts_(catalogue(language)) {}
    std::string localizedString(std::string_view key) const override {
        const auto found = texts_.find(key);
        return found != texts_.end() ? found->second : std::string();
    }
    std::shared_ptr<const std::vector<std::uint8_t>> notificationIcon() const override {
        return nullptr;
    }

private:
    const Catalogue& texts_;
};

vantrel::EegRecord fullRecord(int quality) {
    return {40, 60, {1000000, 200000, 30000, 4000, 500, 60, 7, 0}, quality};
}

/// A signal window in `language` fed by hand: samples with a blink and a full record, then,
/// when `headsetOff`, the link-lost record.
class FedSignalWindow {
public:
    FedSignalWindow(const std::string& language, bool headsetOff)
        : texts_(language),
          window_([this](std::shared_ptr<ReadingObserver> feed) { feed_ = std::move(feed); },
                  [this](std::string_view key) { return texts_.localizedString(key); }) {
        window_.show();
        vantrel::ReadingBatch batch;
        for (int v = -300; v < 300; v += 3) {
            batch.rawEeg.push_back(static_cast<std::int16_t>(v));
        }
        batch.blinkStrength = 80;
        batch.data = fullRecord(0);
        feed_->batchFannedOut(batch, 3);
        if (headsetOff) {
            feed_->linkLostSent();
        }
        window_.frame();
        // A grab paints the whole window, as a first showing does.
        window_.grab();
    }
    ~FedSignalWindow() { window_.close(); }
    SignalWindow& window() { return window_; }

private:
    CatalogueTexts texts_;
    std::shared_ptr<ReadingObserver> feed_;
    SignalWindow window_;
};

/// A text with its figures and signs taken out: what a translation has to change.
QString wordsOf(QString text) {
    return text.remove(QRegularExpression(QStringLiteral("[\\d\\s\\p{P}\\p{S}αβγ]")));
}

/// The texts of `german` whose words stay the same in `english`, apart from those both
/// catalogues spell alike (a name, "Meditation"). Case counts: German capitalises its nouns.
QStringList untranslated(const QStringList& german, const QStringList& english) {
    QSet<QString> alike;
    for (const auto& [key, text] : catalogue("en")) {
        const auto de = catalogue("de").find(key);
        if (de != catalogue("de").end() && de->second == text) {
            alike.insert(wordsOf(QString::fromStdString(text)));
        }
    }
    QSet<QString> englishWords;
    for (const QString& text : english) {
        englishWords.insert(wordsOf(text));
    }
    // English words no German text holds: they give away an English part of a German text.
    static const QRegularExpression englishOnly(
        QStringLiteral("\\b(the|or|that|holds|is|of|and|to|from|not|last|raw)\\b"));
    QStringList same;
    for (const QString& text : german) {
        const QString words = wordsOf(text);
        if ((!words.isEmpty() && englishWords.contains(words) && !alike.contains(words)) ||
            text.contains(englishOnly)) {
            same << text;
        }
    }
    return same;
}

// In German nothing of the signal window stays English: the same window in both languages
// shares no text but figures, signs and words both catalogues spell alike.
TEST(WindowTexts, TheSignalWindowIsGermanInGerman) {
    if (vantrel::test::kThreadSanitizer) {
        GTEST_SKIP() << "Qt paints the window on threads the thread sanitizer cannot follow";
    }
    for (const bool off : {false, true}) {
        FedSignalWindow english("en", off);
        FedSignalWindow german("de", off);
        vantrel::test::keepPicture(english.window(),
                                   std::string("signal-en") + (off ? "-off" : ""));
        vantrel::test::keepPicture(german.window(), std::string("signal-de") + (off ? "-off" : ""));
        const QStringList shown = german.window().shownTexts();
        EXPECT_TRUE(shown.contains(QStringLiteral("Aufmerksamkeit")))
            << shown.join('|').toStdString();
        EXPECT_EQ(untranslated(shown, english.window().shownTexts()).join('|').toStdString(), "")
            << shown.join('|').toStdString();
    }
}

// The band bars carry their values under them, and once the headset is off the window says
// since when instead of passing the last values off as live.
TEST(WindowTexts, BandValuesAreShownAndAHeadsetOffSaysSinceWhen) {
    if (vantrel::test::kThreadSanitizer) {
        GTEST_SKIP() << "Qt paints the window on threads the thread sanitizer cannot follow";
    }
    FedSignalWindow on("en", false);
    QStringList shown = on.window().shownTexts();
    for (const char* value : {"1000000", "200000", "30000", "4000", "500", "60", "7", "0"}) {
        EXPECT_TRUE(shown.contains(QString::fromLatin1(value))) << value;
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("10^6"))) << shown.join('|').toStdString();
    EXPECT_FALSE(on.window().offSince());
    EXPECT_TRUE(shown.contains(QStringLiteral("Good contact")));

    FedSignalWindow off("en", true);
    ASSERT_TRUE(off.window().offSince());
    const QString since = off.window().offSince()->toString(QStringLiteral("HH:mm:ss"));
    shown = off.window().shownTexts();
    for (const QString& text :
         {QStringLiteral("Headset off since %1"),
          QStringLiteral("No signal since %1: the last values are shown greyed")}) {
        EXPECT_TRUE(shown.contains(text.arg(since))) << shown.join('|').toStdString();
    }
    // The readings stay, greyed, rather than vanishing.
    EXPECT_TRUE(shown.contains(QStringLiteral("1000000")));
}

// The troubleshooting report in German: every line's words differ from the English report's.
TEST(WindowTexts, TheTroubleshootingReportIsGermanInGerman) {
    vantrel::relayworld::TempDir dir;
    const CatalogueTexts english("en");
    const CatalogueTexts german("de");
    for (const bool switchedOn : {false, true}) {
        // A folder that can be read: why one cannot is the system's text, in the C locale here.
        auto report = makeTroubleshootingReport(dir.path(), nullptr,
                                                {switchedOn, false, "", dir.path()}, "1.0.0");
        report.headsetFailure = "x";
        const auto lines = [&](const ResourceProvider& texts) {
            return QString::fromStdString(report.text(texts)).split('\n', Qt::SkipEmptyParts);
        };
        const QStringList de = lines(german);
        EXPECT_TRUE(de.join('\n').contains(QStringLiteral("Geräteordner: ")))
            << de.join('\n').toStdString();
        EXPECT_EQ(untranslated(de, lines(english)).join('\n').toStdString(), "")
            << de.join('\n').toStdString();
    }
}

// The Headset page in German, every state of it: the port in use and where its choice is set,
// each kind of port in the list, what a choice did, and the command line's word.
TEST(WindowTexts, TheHeadsetPageIsGermanInGerman) {
    if (vantrel::test::kThreadSanitizer) {
        GTEST_SKIP() << "Qt paints the window on threads the thread sanitizer cannot follow";
    }
    using Role = HeadsetPortsView::Role;
    using Kind = HeadsetPortChoice::Kind;
    HeadsetPortsView view;
    view.portInUse = "LumoPulseMobile";
    view.rule = HeadsetPortsView::Rule::Pinned;
    view.subject = "tty.LumoPulseMobile";
    view.origin = "/home/ada/.config/vantrel-relay/relay.conf:4: headset LumoPulseMobile";
    view.chosen = HeadsetPortChoice{Kind::Headset, "LumoPulseMobile", ""};
    view.ports = {
        {"tty.LumoPulseMobile",
         "/dev/tty.LumoPulseMobile",
         Role::Pinned,
         {Kind::Headset, "LumoPulseMobile", ""}},
        {"tty.LumoPulseMobile-2",
         "/dev/tty.LumoPulseMobile-2",
         Role::PinnedElsewhere,
         {Kind::Headset, "LumoPulseMobile-2", ""}},
        {"tty.LumoSorrel",
         "/dev/tty.LumoSorrel",
         Role::NeverConnected,
         {Kind::Headset, "LumoSorrel", ""}},
        {"", "/dev/ttyUSB0", Role::None, {Kind::Device, "LumoPulseMobile-3", "/dev/ttyUSB0"}},
    };
    HeadsetPortsView fromCommandLine = view;
    fromCommandLine.origin.clear();
    fromCommandLine.commandLine = "--headset LumoPulseMobile";
    HeadsetPortsView unpinned;
    unpinned.subject = "/dev";
    unpinned.chosen = HeadsetPortChoice{};
    const auto pageTexts = [](const std::string& language, const HeadsetPortsView& shown,
                              const std::string& picture) {
        const CatalogueTexts texts(language);
        PreferencesWindow::Actions actions;
        actions.headsetPorts = [&shown](CoreAnswer<HeadsetPortsView> answer) { answer(shown); };
        actions.chooseHeadsetPort = [](const HeadsetPortChoice&, CoreAnswer<std::string> answer) {
            answer(std::string());
        };
        actions.localized = [&texts](std::string_view key) { return texts.localizedString(key); };
        PreferencesWindow window(std::move(actions));
        window.present();
        window.showPage(PreferencesWindow::Page::Headset);
        // Choosing the device without a headset name shows what the choice did.
        auto* list = window.headsetChoices();
        if (list->isEnabled() && list->count() > 4) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualItemRect(list->item(4)).center());
        }
        // The labels shown just now take their height once the layout has run.
        QCoreApplication::processEvents();
        vantrel::test::keepPicture(window, picture + "-" + language);
        // A row is a port's name and device with what it is: one text.
        QStringList shownTexts;
        for (int row = 0; row < list->count(); ++row) {
            shownTexts << list->item(row)->text();
        }
        for (const QLabel* label : window.findChildren<QLabel*>()) {
            if (label->isVisibleTo(&window) && !label->text().isEmpty()) {
                shownTexts << QString(label->text()).remove(QChar(0x200B)).remove(QChar(0x2060));
            }
        }
        window.close();
        return shownTexts;
    };
    for (const auto& [shown, picture] :
         {std::pair{view, "headset-page"}, std::pair{fromCommandLine, "headset-page-command-line"},
          std::pair{unpinned, "headset-page-automatic"}}) {
        const QStringList de = pageTexts("de", shown, picture);
        EXPECT_EQ(untranslated(de, pageTexts("en", shown, picture)).join('\n').toStdString(), "")
            << de.join('\n').toStdString();
    }
}

} // namespace
} // namespace relay
