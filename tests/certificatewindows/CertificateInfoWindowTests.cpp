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
#include <QTest>
#include <gtest/gtest.h>

using namespace certificatewindowstest;

namespace {

class DetailsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        QDir(CertificateManager::certificateDir()).removeRecursively();
        viewer.install();
    }
    void TearDown() override {
        QDir(CertificateManager::certificateDir()).removeRecursively();
        Localizer::shared().setLanguageOverride(std::nullopt);
    }

    static QByteArray store(const QString& container, const testcerts::CertificateProfile& profile) {
        const QByteArray der = authority().issue(profile).der();
        CertificateManager::saveCertificate(der, container);
        return der;
    }
    static testcerts::CertificateProfile profile(const QString& commonName) {
        testcerts::CertificateProfile p;
        p.key = sharedKey();
        p.subject = {{QStringLiteral("CN"), commonName}};
        return p;
    }

    // The texts of the content, top to bottom, by object name.
    QStringList texts(const QString& objectName) const {
        QStringList found;
        for (QLabel* label : window.mainStack()->findChildren<QLabel*>(objectName)) found << label->text();
        return found;
    }
    // "label=value" for every row.
    QStringList rows() const {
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
    CertificateInfoWindowController window;
};

TEST_F(DetailsWindow, ShowsABlockPerStoredCertificateAndOpensThemAllInTheViewer) {
    auto rich = profile(QStringLiteral("Ana Popescu"));
    rich.subjectAltName = QStringLiteral("email:ana@firma.ro");
    rich.authorityInfoAccess = QStringLiteral("OCSP;URI:http://ocsp.example, caIssuers;URI:http://ca.example/ca.crt");
    rich.crlDistributionPoints = QStringLiteral("URI:http://crl.example/ca.crl");
    const QByteArray first = store(QStringLiteral("Ana Popescu"), rich);
    const QByteArray second = store(QStringLiteral("Bogdan Ionescu"), profile(QStringLiteral("Bogdan Ionescu")));

    window.show();
    ASSERT_TRUE(window.win()->isVisible());
    EXPECT_EQ(window.win()->windowTitle(), QStringLiteral("Korvalith — Certificate details"));
    EXPECT_EQ(texts(QStringLiteral("headingLabel")), QStringList{"Certificate details"});
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"Ana Popescu", "Bogdan Ionescu"}));
    EXPECT_EQ(window.mainStack()->findChildren<QFrame*>(QStringLiteral("separator")).size(), 3);
    const QStringList all = rows();
    EXPECT_TRUE(all.contains(QStringLiteral("Email=ana@firma.ro")));
    EXPECT_TRUE(all.contains(QStringLiteral("OCSP=http://ocsp.example")));
    EXPECT_TRUE(all.contains(QStringLiteral("CA Issuers URL=http://ca.example/ca.crt")));
    EXPECT_TRUE(all.contains(QStringLiteral("CRL distribution=http://crl.example/ca.crl")));
    EXPECT_EQ(all.count(QStringLiteral("Email=ana@firma.ro")), 1) << "only the first certificate has an address";
    EXPECT_EQ(all.filter(QStringLiteral("SHA-256 fingerprint=")).size(), 2);

    ASSERT_TRUE(button("systemViewerButton")->isEnabled());
    button("systemViewerButton")->click();
    ASSERT_EQ(viewer.opened.size(), 1);
    EXPECT_EQ(viewer.opened.first(), (QList<QByteArray>{first, second}));
}

TEST_F(DetailsWindow, ACertificateWithoutAddressesHasNoSuchRows) {
    store(QStringLiteral("Plain"), profile(QStringLiteral("Plain")));
    window.show();
    const QStringList labels = texts(QStringLiteral("fieldLabel"));
    for (const char* absent : {"Email", "OCSP", "CA Issuers URL", "CRL distribution"})
        EXPECT_FALSE(labels.contains(QString::fromLatin1(absent))) << absent;
    EXPECT_EQ(labels.first(), QStringLiteral("Common name"));
    EXPECT_EQ(labels.last(), QStringLiteral("SHA-256 fingerprint"));
}

TEST_F(DetailsWindow, ADamagedFileIsUnavailableAndADerFileIsDescribed) {
    CertificateManager::createDirectoriesIfNeeded();
    testsupport::writeAll(CertificateManager::certificateDir() + QStringLiteral("/Broken.cer"),
                          "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
    const QByteArray der = authority().issue(profile(QStringLiteral("Der Holder"))).der();
    testsupport::writeAll(CertificateManager::certificateDir() + QStringLiteral("/Der.cer"), der);

    window.show();
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"Broken", "Der"}));
    const QStringList all = rows();
    EXPECT_EQ(all.first(), QStringLiteral("Common name=Unavailable"));
    EXPECT_TRUE(all.contains(QStringLiteral("Common name=Der Holder")));

    button("systemViewerButton")->click();
    ASSERT_EQ(viewer.opened.size(), 1);
    EXPECT_EQ(viewer.opened.first(), QList<QByteArray>{der}) << "the damaged file is skipped";
}

TEST_F(DetailsWindow, WithoutCertificatesTheViewerIsNotOffered) {
    window.show();
    EXPECT_EQ(texts(QStringLiteral("emptyLabel")), QStringList{"No certificate installed."});
    EXPECT_FALSE(button("systemViewerButton")->isEnabled());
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
    QDialog* const shown = window.win();
    const int oneHeight = shown->height();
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
    EXPECT_GT(shown->height(), oneHeight);
}

TEST_F(DetailsWindow, CertificateTextIsNeverReadAsMarkup) {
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
            const QString label = QString::fromUtf8(start).section(u'=', 0, 0) + u'=';
            return all.filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(label))).value(0);
        };
        EXPECT_TRUE(rowOf(row.validFrom).startsWith(QString::fromUtf8(row.validFrom))) << rowOf(row.validFrom).toStdString();
        EXPECT_TRUE(rowOf(row.validUntil).startsWith(QString::fromUtf8(row.validUntil)))
            << rowOf(row.validUntil).toStdString();
        EXPECT_TRUE(rowOf(row.validUntil).endsWith(QString::fromUtf8(row.expired)));

        const QStringList fingerprint =
            texts(QStringLiteral("fieldValue")).filter(QRegularExpression(QStringLiteral("^([0-9A-F]{2} ){7}[0-9A-F]{2}\\n")));
        ASSERT_EQ(fingerprint.size(), 1) << "no fingerprint in blocks of eight";
        const QStringList lines = fingerprint.first().split(u'\n');
        ASSERT_EQ(lines.size(), 4);
        for (const QString& line : lines) EXPECT_EQ(line.split(u' ').size(), 8) << line.toStdString();
    }
}

TEST_F(DetailsWindow, OnAShortScreenTheCertificatesScrollAndTheButtonsStayInView) {
    for (const QString& name : {QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")})
        store(name, profile(name));
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    window.win()->setScreen(testsupport::shortScreen());
    window.show();
    QDialog* shown = window.win();
    testsupport::expectOnScreen(shown, {button("closeButton"), button("systemViewerButton")}, testsupport::shortScreen());
    // What is beside the buttons leaves room for the certificates.
    const auto* scroller = shown->findChild<QScrollArea*>(QStringLiteral("bodyScroller"));
    ASSERT_NE(scroller, nullptr);
    EXPECT_GT(scroller->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(texts(QStringLiteral("containerLabel")), (QStringList{"First", "Second", "Third"}));
}

}  // namespace
