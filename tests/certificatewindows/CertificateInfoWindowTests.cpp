// The certificate details window against real certificate files and a
// recording certificate viewer.
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/Localizer.h"
#include "agent/windows/CertificateInfoWindowController.h"
#include "tests/certificatewindows/CertificateWindowsSupport.h"
#include "tests/fakes/FakeCertificateViewer.h"
#include "tests/support/OnScreen.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QApplication>
#include <QClipboard>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QTest>
#include <gtest/gtest.h>

using namespace certificatewindowstest;

namespace {

// Each test runs in English with an empty certificate folder and the fake viewer installed, and
// the folder is emptied again afterwards.
class DetailsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        // Certificates left by other tests would add blocks to the window, so the folder is
        // cleared before anything is stored.
        QDir(CertificateManager::certificateDir()).removeRecursively();
        viewer.install();
    }
    void TearDown() override {
        QDir(CertificateManager::certificateDir()).removeRecursively();
        Localizer::shared().setLanguageOverride(std::nullopt);
    }

    // Issues a certificate from the shared test authority, saves it under the container name and
    // returns the DER bytes, so a test can compare them with what the viewer received.
    static QByteArray store(const QString& container, const testcerts::CertificateProfile& profile) {
        const QByteArray der = authority().issue(profile).der();
        CertificateManager::saveCertificate(der, container);
        return der;
    }
    static testcerts::CertificateProfile profile(const QString& commonName) {
        // A minimal certificate with the shared key and only a common name. Tests add addresses,
        // dates or a serial when they need them.
        testcerts::CertificateProfile p;
        p.key = sharedKey();
        p.subject = {{QStringLiteral("CN"), commonName}};
        return p;
    }

    // The texts of the content, top to bottom, by object name.
    QStringList texts(const QString& objectName) const {
        QStringList found;
        // Values are either labels or text edits under the same object name, so both kinds are
        // read; other widgets with that name are ignored.
        for (QWidget* widget : window.mainStack()->findChildren<QWidget*>(objectName)) {
            if (const auto* label = qobject_cast<QLabel*>(widget)) found << label->text();
            else if (const auto* text = qobject_cast<QTextEdit*>(widget)) found << text->toPlainText();
        }
        return found;
    }
    // "label=value" for every row.
    QStringList rows() const {
        // Labels and values are paired by position. A label with no value at the same index gets
        // an empty value, because value(i) returns an empty string out of range.
        QStringList labels = texts(QStringLiteral("fieldLabel"));
        QStringList values = texts(QStringLiteral("fieldValue"));
        QStringList result;
        for (int i = 0; i < labels.size(); ++i) result << labels[i] + u'=' + values.value(i);
        return result;
    }
    QPushButton* button(const char* name) const {
        return window.mainStack()->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    FakeCertificateViewer viewer;
    // Declared after the viewer, so the window is destroyed before the viewer it uses.
    CertificateInfoWindowController window;
};

TEST_F(DetailsWindow, ShowsABlockPerStoredCertificateAndOpensThemAllInTheViewer) {
    auto rich = profile(QStringLiteral("Ana Popescu"));
    rich.subjectAltName = QStringLiteral("email:ana@firma.ro");
    // Two addresses in one extension: the OCSP entry and the caIssuers entry must come out as
    // separate rows.
    rich.authorityInfoAccess = QStringLiteral("OCSP;URI:http://ocsp.example, caIssuers;URI:http://ca.example/ca.crt");
    rich.crlDistributionPoints = QStringLiteral("URI:http://crl.example/ca.crl");
    const QByteArray first = store(QStringLiteral("Ana Popescu"), rich);
    const QByteArray second = store(QStringLiteral("Bogdan Ionescu"), profile(QStringLiteral("Bogdan Ionescu")));

    window.show();
    ASSERT_TRUE(window.win()->isVisible());
    EXPECT_EQ(window.win()->windowTitle(), QStringLiteral("Korvalith — Certificate details"));
    EXPECT_EQ(texts(QStringLiteral("headingLabel")), QStringList{"Certificate details"});
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"Ana Popescu", "Bogdan Ionescu"}));
    // Two stored certificates give three separators.
    EXPECT_EQ(window.mainStack()->findChildren<QFrame*>(QStringLiteral("separator")).size(), 3);
    const QStringList all = rows();
    EXPECT_TRUE(all.contains(QStringLiteral("Email=ana@firma.ro")));
    EXPECT_TRUE(all.contains(QStringLiteral("OCSP=http://ocsp.example")));
    EXPECT_TRUE(all.contains(QStringLiteral("CA Issuers URL=http://ca.example/ca.crt")));
    EXPECT_TRUE(all.contains(QStringLiteral("CRL distribution=http://crl.example/ca.crl")));
    // The second certificate has no address, so the Email row appears exactly once.
    EXPECT_EQ(all.count(QStringLiteral("Email=ana@firma.ro")), 1) << "only the first certificate has an address";
    // Each certificate has one fingerprint row.
    EXPECT_EQ(all.filter(QStringLiteral("SHA-256 fingerprint=")).size(), 2);

    ASSERT_TRUE(button("systemViewerButton")->isEnabled());
    button("systemViewerButton")->click();
    ASSERT_EQ(viewer.opened.size(), 1);
    // One click opens the viewer once, with both certificates in the order their blocks are shown.
    EXPECT_EQ(viewer.opened.first(), (QList<QByteArray>{first, second}));
}

TEST_F(DetailsWindow, ACertificateWithoutAddressesHasNoSuchRows) {
    store(QStringLiteral("Plain"), profile(QStringLiteral("Plain")));
    window.show();
    const QStringList labels = texts(QStringLiteral("fieldLabel"));
    for (const char* absent : {"Email", "OCSP", "CA Issuers URL", "CRL distribution"})
        EXPECT_FALSE(labels.contains(QString::fromLatin1(absent))) << absent;
    // A plain certificate's rows still start with the common name and end with the fingerprint.
    EXPECT_EQ(labels.first(), QStringLiteral("Common name"));
    EXPECT_EQ(labels.last(), QStringLiteral("SHA-256 fingerprint"));
}

TEST_F(DetailsWindow, ADamagedFileIsUnavailableAndADerFileIsDescribed) {
    CertificateManager::createDirectoriesIfNeeded();
    // The file has the PEM markers but a body that cannot be read, so its block must still appear
    // and show Unavailable.
    testsupport::writeAll(CertificateManager::certificateDir() + QStringLiteral("/Broken.cer"),
                          "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
    const QByteArray der = authority().issue(profile(QStringLiteral("Der Holder"))).der();
    // Raw DER bytes are written straight to a .cer file, with no PEM wrapping.
    testsupport::writeAll(CertificateManager::certificateDir() + QStringLiteral("/Der.cer"), der);

    window.show();
    // Container names are the file names without .cer, in the order shown.
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"Broken", "Der"}));
    const QStringList all = rows();
    // The damaged file's block comes first and reads Unavailable instead of a name.
    EXPECT_EQ(all.first(), QStringLiteral("Common name=Unavailable"));
    EXPECT_TRUE(all.contains(QStringLiteral("Common name=Der Holder")));

    button("systemViewerButton")->click();
    ASSERT_EQ(viewer.opened.size(), 1);
    // Only the readable certificate is passed to the viewer.
    EXPECT_EQ(viewer.opened.first(), QList<QByteArray>{der}) << "the damaged file is skipped";
}

TEST_F(DetailsWindow, WithoutCertificatesTheViewerIsNotOffered) {
    window.show();
    EXPECT_EQ(texts(QStringLiteral("emptyLabel")), QStringList{"No certificate installed."});
    EXPECT_FALSE(button("systemViewerButton")->isEnabled());
    // With nothing to open, the button is disabled without a tooltip; a missing viewer, below,
    // disables it with an explanation.
    EXPECT_TRUE(button("systemViewerButton")->toolTip().isEmpty());
}

TEST_F(DetailsWindow, WithoutAViewerTheButtonIsDisabledAndSaysWhy) {
    store(QStringLiteral("Ana"), profile(QStringLiteral("Ana")));
    viewer.available = false;
    window.show();
    EXPECT_FALSE(button("systemViewerButton")->isEnabled());
    EXPECT_EQ(button("systemViewerButton")->toolTip(),
              QStringLiteral("No certificate viewer is installed. Install the gcr package to open certificates in the "
                             "desktop's viewer."));
}

TEST_F(DetailsWindow, ReturnAndTheCloseButtonHideTheSameWindowWhichComesBackWithNewContent) {
    store(QStringLiteral("First"), profile(QStringLiteral("First")));
    window.show();
    // The dialog is kept so the test can check later that the same window is shown again, not a
    // new one.
    QDialog* const shown = window.win();
    const int oneHeight = shown->height();
    // Return hides the window, and so does close() below; neither destroys it.
    QTest::keyClick(shown, Qt::Key_Return);
    EXPECT_FALSE(shown->isVisible());

    window.show();
    ASSERT_TRUE(shown->isVisible());
    shown->close();
    EXPECT_FALSE(shown->isVisible());

    // A switch replaced the certificate; a second one came too.
    QDir(CertificateManager::certificateDir()).removeRecursively();
    store(QStringLiteral("Second"), profile(QStringLiteral("Second")));
    store(QStringLiteral("Third"), profile(QStringLiteral("Third")));
    window.show();
    EXPECT_EQ(window.win(), shown);
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"Second", "Third"}));
    // Two blocks make the same dialog taller than the one-block height recorded earlier.
    EXPECT_GT(shown->height(), oneHeight);
}

TEST_F(DetailsWindow, CertificateTextIsNeverReadAsMarkup) {
    // A common name that looks like HTML must appear as literal text in every label and row.
    store(QStringLiteral("Ana"), profile(QStringLiteral("<b>Ana</b> <a href='x'>x</a>")));
    window.show();
    for (QLabel* label : window.mainStack()->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_TRUE(rows().contains(QStringLiteral("Common name=<b>Ana</b> <a href='x'>x</a>")));
}

TEST_F(DetailsWindow, TheFingerprintStandsInEqualBlocksAndDatesFollowTheInterfaceLanguage) {
    auto dated = profile(QStringLiteral("Ana"));
    // Both dates are in the past, so the end date must carry the expired note.
    dated.notBefore = QDateTime(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC);
    dated.notAfter = QDateTime(QDate(2025, 3, 5), QTime(12, 0), Qt::UTC);
    store(QStringLiteral("Ana"), dated);
    struct Row {
        AppLanguage language;
        const char* validFrom;   // the row as it starts
        const char* validUntil;
        const char* expired;     // how the end reads past it
    };
    for (const Row& row : {Row{AppLanguage::english, "Valid from=5 March 2024 ", "Valid until=5 March 2025 ", " (expired)"},
                           Row{AppLanguage::romanian, "Valabil de la=5 martie 2024", "Valabil până la=5 martie 2025",
                               " (expirat)"}}) {
        SCOPED_TRACE(row.validFrom);
        Localizer::shared().setLanguageOverride(row.language);
        window.show();
        const QStringList all = rows();
        const auto rowOf = [&](const char* start) {
            // Finds a row by its label, the text before '='. For example "Valid from=5 March 2024
            // " looks for a row starting with "Valid from=". The label is escaped because it goes
            // into a regular expression.
            const QString label = QString::fromUtf8(start).section(u'=', 0, 0) + u'=';
            return all.filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(label))).value(0);
        };
        EXPECT_TRUE(rowOf(row.validFrom).startsWith(QString::fromUtf8(row.validFrom))) << rowOf(row.validFrom).toStdString();
        EXPECT_TRUE(rowOf(row.validUntil).startsWith(QString::fromUtf8(row.validUntil)))
            << rowOf(row.validUntil).toStdString();
        // The end date's row finishes with the expired note in the same language.
        EXPECT_TRUE(rowOf(row.validUntil).endsWith(QString::fromUtf8(row.expired)));

        const QStringList fingerprint =
            texts(QStringLiteral("fieldValue")).filter(QRegularExpression(QStringLiteral("^([0-9A-F]{2} ){7}[0-9A-F]{2}\\n")));
        ASSERT_EQ(fingerprint.size(), 1) << "no fingerprint in blocks of eight";
        const QStringList lines = fingerprint.first().split(u'\n');
        ASSERT_EQ(lines.size(), 4);
        for (const QString& line : lines) EXPECT_EQ(line.split(u' ').size(), 8) << line.toStdString();
    }
}

// The widest line of a value as it lays it out, breaking inside a word too
// wide for its line.
qreal widestLine(const QTextEdit* value) {
    // Takes the natural width of every laid-out line in every block, so a word broken across lines
    // is measured piece by piece.
    qreal widest = 0;
    for (QTextBlock block = value->document()->begin(); block.isValid(); block = block.next())
        for (int i = 0; i < block.layout()->lineCount(); ++i)
            widest = std::max(widest, block.layout()->lineAt(i).naturalTextWidth());
    return widest;
}

TEST_F(DetailsWindow, LongUnbrokenValuesWrapInsideTheWindowAndCanBeCopiedWhole) {
    // 188 letters plus "@firma.ro" give a 197-character address with no place to break, far wider
    // than the window.
    const QString email = QString(188, u'a') + QStringLiteral("@firma.ro");
    const QString crl = QStringLiteral("http://crl.example/") + QString(281, u'c');
    // A 64-character common name with no spaces.
    auto long_ = profile(QString(64, u'N'));
    long_.subjectAltName = QStringLiteral("email:") + email;
    long_.crlDistributionPoints = QStringLiteral("URI:") + crl;
    store(QStringLiteral("Long"), long_);
    window.show();
    ASSERT_TRUE(rows().contains(QStringLiteral("Email=") + email));
    ASSERT_TRUE(rows().contains(QStringLiteral("CRL distribution=") + crl));

    QDialog* shown = window.win();
    // The window stays 500 wide however long the values are.
    EXPECT_EQ(shown->width(), 500);
    const QList<QWidget*> values = window.mainStack()->findChildren<QWidget*>(QStringLiteral("fieldValue"));
    ASSERT_FALSE(values.isEmpty());
    for (QWidget* widget : values) {
        const auto* value = qobject_cast<const QTextEdit*>(widget);
        // Every value must be a text edit, so it can be selected and copied.
        ASSERT_NE(value, nullptr) << widget->metaObject()->className() << ": a value that cannot be selected";
        const QRect placed(value->mapTo(shown, QPoint(0, 0)), value->size());
        // QRect::right() is x + width − 1, so the last allowed column is the dialog's width − 1.
        EXPECT_LE(placed.right(), shown->width() - 1);
        // A wrapped line wider than the value's content area would be cut off at the right edge.
        EXPECT_LE(widestLine(value), value->contentsRect().width()) << "a line runs past the value's right edge";
    }

    // The whole address is there to select and copy.
    QTextEdit* address = nullptr;
    // The value holding the whole CRL address is found by exact text, proving that wrapping did
    // not split it into several widgets.
    for (QTextEdit* value : window.mainStack()->findChildren<QTextEdit*>(QStringLiteral("fieldValue")))
        if (value->toPlainText() == crl) address = value;
    ASSERT_NE(address, nullptr) << "no value holds the whole address";
    // More than two line spacings tall means the address is wrapped onto several lines.
    EXPECT_GT(address->height(), 2 * address->fontMetrics().lineSpacing()) << "the address is on one line";
    address->setFocus();
    // Select all, then copy, through the keyboard from the focused value.
    QTest::keyClick(address, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(address, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), crl);
    // Return still closes the window from there.
    QTest::keyClick(address, Qt::Key_Return);
    EXPECT_FALSE(shown->isVisible());
}

TEST_F(DetailsWindow, TheSerialNumberStandsInBlocksOfEightLikeTheFingerprint) {
    struct Case {
        QByteArray serial;
        QStringList lines;
    };
    // Cases of 16, 3 and 20 bytes: two full lines, one short line, and two full lines followed by
    // a line of four.
    for (const Case& c :
         {Case{QByteArray::fromHex("4f2a9c1e00b7d3a15e6f8801c2d4e6f8"), {"4F 2A 9C 1E 00 B7 D3 A1", "5E 6F 88 01 C2 D4 E6 F8"}},
          Case{QByteArray::fromHex("1a2b3c"), {"1A 2B 3C"}},
          Case{QByteArray::fromHex("0102030405060708090a0b0c0d0e0f1011121314"),
               {"01 02 03 04 05 06 07 08", "09 0A 0B 0C 0D 0E 0F 10", "11 12 13 14"}}}) {
        SCOPED_TRACE(c.serial.toHex().toStdString());
        // The folder is cleared before each case, so only one Serial number row exists.
        QDir(CertificateManager::certificateDir()).removeRecursively();
        auto numbered = profile(QStringLiteral("Ana"));
        numbered.serial = c.serial;
        store(QStringLiteral("Ana"), numbered);
        window.show();
        const QStringList serial = rows().filter(QRegularExpression(QStringLiteral("^Serial number=")));
        ASSERT_EQ(serial.size(), 1);
        // The serial value is split at its newlines and compared line by line.
        EXPECT_EQ(serial.first().section(u'=', 1).split(u'\n'), c.lines);
    }
}

TEST_F(DetailsWindow, OnAShortScreenTheCertificatesScrollAndTheButtonsStayInView) {
    for (const QString& name : {QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")})
        store(name, profile(name));
    // The test needs the harness's short screen and fails outright without it.
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    // The screen is set before show(), so the window is sized and placed for that screen.
    window.win()->setScreen(testsupport::shortScreen());
    window.show();
    QDialog* shown = window.win();
    testsupport::expectOnScreen(shown, {button("closeButton"), button("systemViewerButton")}, testsupport::shortScreen());
    // What is beside the buttons leaves room for the certificates.
    const auto* scroller = shown->findChild<QScrollArea*>(QStringLiteral("bodyScroller"));
    ASSERT_NE(scroller, nullptr);
    // A scroll maximum above zero means the three certificates overflow and scroll, while the
    // buttons stay on screen.
    EXPECT_GT(scroller->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"First", "Second", "Third"}));
}

}  // namespace
