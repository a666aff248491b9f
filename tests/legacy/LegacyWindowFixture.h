#pragma once

#include "agent/windows/Alert.h"
#include "tests/legacy/LegacyScene.h"
#include "tests/legacy/LegacyTestSupport.h"
#include "tests/support/QtPrinters.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace legacytest {

enum class Tone { error, warning, notice, other };

// What a person would call a status colour: red, orange or green.
inline Tone toneOf(const QColor& color) {
    const int hue = color.hslHue();
    if (color.hslSaturation() < 80) return Tone::other;
    if (hue >= 340 || (hue >= 0 && hue <= 10)) return Tone::error;
    if (hue >= 15 && hue <= 45) return Tone::warning;
    if (hue >= 90 && hue <= 160) return Tone::notice;
    return Tone::other;
}

// The two legacy windows driven offscreen in their world (LegacyScene).
class LegacyWindowTest : public ::testing::Test, public LegacyScene {
protected:
    LegacyWindowTest() {
        if (!started) ADD_FAILURE() << "the fake service did not start";
    }

    void TearDown() override { EXPECT_TRUE(settle()) << "a request or a publication loop outlived its test"; }

    template <typename T = QWidget>
    static T* find(QWidget* window, const char* name) {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Typing and clicking go through the widgets' own event handling: a
    // disabled control ignores them, as it does for a person.
    static void type(QWidget* window, const char* field, const QString& text) {
        QTest::keyClicks(find<QLineEdit>(window, field), text);
    }
    static void clear(QWidget* window, const char* field) {
        QLineEdit* edit = find<QLineEdit>(window, field);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
    }
    static void click(QWidget* window, const char* button) {
        QTest::mouseClick(find<QAbstractButton>(window, button), Qt::LeftButton);
    }
    // Presses the button while the service holds its answer to `operation`,
    // and waits until the request has arrived.
    void pressWhileHeld(QWidget* window, const char* button, const QString& operation) {
        service.holdAnswers(operation);
        click(window, button);
        ASSERT_TRUE(testsupport::spinUntil([&] { return !service.requestsTo(operation).isEmpty(); }));
    }
    // Presses an alert's first button, the one that confirms, or its last, the one that declines.
    static void confirm(Alert* alert) { QTest::mouseClick(alert->defaultButton(), Qt::LeftButton); }
    static void decline(Alert* alert) { QTest::mouseClick(alert->escapeButton(), Qt::LeftButton); }
    static bool shown(QWidget* window, const char* name) { return find(window, name)->isVisible(); }
    static bool enabled(QWidget* window, const char* name) { return find(window, name)->isEnabled(); }
    static QString text(QWidget* window, const char* label) { return find<QLabel>(window, label)->text(); }
    // The status line's text while it is shown, else empty.
    static QString status(QWidget* window) {
        QLabel* label = find<QLabel>(window, "statusLabel");
        return label->isVisible() ? label->text() : QString();
    }
    static QColor statusColor(QWidget* window) {
        return find<QLabel>(window, "statusLabel")->palette().color(QPalette::WindowText);
    }

    // The operations the service received, in order.
    QStringList operations() const {
        QStringList names;
        for (const auto& request : service.requests()) names << request.operation;
        return names;
    }

    // The published containers and their certificates.
    std::vector<std::pair<QString, QByteArray>> published() const {
        std::vector<std::pair<QString, QByteArray>> containers;
        const auto configuration = TokenConfiguration::readFile(tokenconfiguration::path().toStdString());
        if (!configuration) return containers;
        for (const auto& container : configuration->containers)
            containers.emplace_back(QString::fromStdString(container.objectID),
                                    QByteArray(reinterpret_cast<const char*>(container.certificateDER.data()),
                                               qsizetype(container.certificateDER.size())));
        return containers;
    }

    ScopedLanguage english{AppLanguage::english};
};

}  // namespace legacytest
