// The windows speak the user's language: the control window and the overlay
// made in a process of their own under each locale, their texts compared.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "UiTest.h"
#include "ui/ControlPanel.h"
#include "ui/JoinCard.h"
#include "ui/OverlayWindow.h"
#include "ui/SingerPanel.h"
#include "ui/Translations.h"

namespace {

using uitest::Fixture;

// Run as a child of the test below (TUNVOY_PRINT_TEXTS set): installs the
// translations of the locale it was started in, makes both windows with one
// phone and one turned-away phone, and prints every text they show, one per
// line, then by how much the control window's content would overflow it.
struct PrintTexts : Fixture {};

TEST_F(PrintTexts, OfBothWindows) {
    if (!std::getenv("TUNVOY_PRINT_TEXTS"))
        GTEST_SKIP() << "runs as a child of ControlWindow.SpeaksTheUsersLanguage";
    const QString language = installTranslations();
    bind(0, 0x5e);
    live->refresh();
    live->noteRefusedPhone(0xab12, "192.0.2.7");
    live->setWebAddress(QStringLiteral("https://192.0.2.1:50506/"));
    ControlPanel window(*live);
    OverlayWindow overlay(*live);
    window.show();
    SingerPanel* panel = window.panel(0x5e);
    ASSERT_NE(panel, nullptr);
    panel->status()->setText(SingerPanel::statusText(12.6, 2, 5));

    std::vector<QString> texts = {QStringLiteral("language ") + language, window.windowTitle(),
                                  overlay.windowTitle(), JoinCard::title()};
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
            texts.push_back(label->text());
        else if (auto* box = qobject_cast<QCheckBox*>(w))
            texts.push_back(box->text());
        else if (auto* field = qobject_cast<QLineEdit*>(w))
            texts.push_back(field->text() + QStringLiteral(" / ") + field->placeholderText());
    }
    // How much wider than the room that the window offers, with its
    // vertical scroll bar, the content would have to be (0 or less: it fits).
    const auto* scroll = window.findChild<QScrollArea*>();
    const int room = ControlPanel::windowWidth - scroll->verticalScrollBar()->sizeHint().width();
    texts.push_back(QStringLiteral("overflow ") +
                    QString::number(scroll->widget()->minimumSizeHint().width() - room));
    for (const QString& t : texts)
        std::printf("%s\n", t.toUtf8().constData());
    if (const char* dir = std::getenv("TUNVOY_SCREENSHOTS"); dir && *dir)
        window.grab().save(QString::fromUtf8(dir) + QStringLiteral("/control-window-") +
                           (language.isEmpty() ? QStringLiteral("en") : language) +
                           QStringLiteral(".png"));
}

const std::vector<std::string> english = {
    "language ",
    "Tunvoy",
    "Tunvoy overlay",
    "Sing with your phone",
    "Singers",
    "Waiting for a phone\u2026 open Tunvoy on it",
    "no free singer for phone ab12 from 192.0.2.7",
    "No app? Scan this, or open https://192.0.2.1:50506/",
    "Show singer waveforms at the top right of the screen",
    "Show the join code on the TV",
    "Singers as microphones for games",
    "Settings are saved per phone. Close this window to stop.",
    "Phone 1 / Nickname",
    "Wi-Fi buffer 13 ms \u00b7 dropouts 2/s \u00b7 concealed 5/s",
    "Voice volume",
    "6 dB",
    "Auto-level (sing from farther away)",
    "60 %",
    "Noise filter: mute breaths, room noise && phone taps",
    "Noise filter threshold (mutes everything below)",
    "-50 dB",
    "Reverb",
    "20 %",
    "Cut thumps, taps && breath pops (low cut 110 Hz)",
    "Stop feedback howl",
};

const std::vector<std::string> german = {
    "language de",
    "Tunvoy",
    "Tunvoy-Overlay",
    "Mit dem Handy mitsingen",
    "S\u00e4nger",
    "Warte auf ein Handy\u2026 Tunvoy darauf \u00f6ffnen",
    "kein freier S\u00e4ngerplatz f\u00fcr Handy ab12 von 192.0.2.7",
    "Keine App? Diesen Code scannen oder https://192.0.2.1:50506/ \u00f6ffnen",
    "S\u00e4nger-Wellenformen oben rechts am Bildschirm zeigen",
    "Beitrittscode auf dem Fernseher zeigen",
    "S\u00e4nger als Mikrofone f\u00fcr Spiele",
    "Einstellungen werden je Handy gespeichert. Zum Beenden dieses Fenster schlie\u00dfen.",
    "Handy 1 / Spitzname",
    "WLAN-Puffer 13 ms \u00b7 Aussetzer 2/s \u00b7 \u00fcberbr\u00fcckt 5/s",
    "Lautst\u00e4rke der Stimme",
    "6 dB",
    "Auto-Pegel (aus gr\u00f6\u00dferem Abstand singen)",
    "60 %",
    "Rauschfilter: Atem, Rauml\u00e4rm && Klopfen stumm",
    "Filterschwelle (alles darunter wird stumm)",
    "-50 dB",
    "Hall",
    "20 %",
    "Rumpeln, Klopfen && Plopps filtern (Low-Cut 110 Hz)",
    "R\u00fcckkopplungspfeifen stoppen",
};

TEST(ControlWindow, SpeaksTheUsersLanguage) {
    struct Case {
        const char *lang, *language, *lcAll;
        const std::vector<std::string>& texts;
    } cases[] = {
        {"de_DE.UTF-8", "", "", german},
        {"C", "", "", english},
        {"de_AT.UTF-8", "", "", german},            // no Austrian German: German
        {"en_US.UTF-8", "", "de_DE.UTF-8", german}, // LC_ALL before LANG
        {"en_US.UTF-8", "de:en", "", german},       // LANGUAGE before both
        {"de_DE.UTF-8", "en_GB:de", "", english},   // English first
        {"fr_FR.UTF-8", "fr", "", english},         // no translation: English
        {"C", "de", "", english},                   // the C locale is English
    };
    for (const Case& c : cases) {
        const auto result =
            testsupport::run({"/proc/self/exe", "--gtest_filter=PrintTexts.OfBothWindows"},
                             {{"TUNVOY_PRINT_TEXTS", "1"},
                              {"LANG", c.lang},
                              {"LANGUAGE", c.language},
                              {"LC_ALL", c.lcAll},
                              {"LC_MESSAGES", ""},
                              {"QT_QPA_PLATFORM", "offscreen"}});
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        std::vector<std::string> lines;
        std::string overflow;
        const std::string& out = result.output;
        for (std::size_t at = out.find("language "); at < out.size();) {
            const std::size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            if (line.rfind("overflow ", 0) == 0) {
                overflow = line.substr(9);
                break;
            }
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.texts) << c.lang << " " << c.language << " " << c.lcAll;
        // Every text fits the 440-point window, scroll bar and all.
        ASSERT_FALSE(overflow.empty()) << out;
        EXPECT_LE(std::stoi(overflow), 0) << c.lang;
    }
}

} // namespace
