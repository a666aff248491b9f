// The certificate chooser: loading, three cards (in use, expiring soon,
// plain), refreshing, and a name too long for its card.
#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/screenshots/Screenshots.h"

namespace {

// Issues real certificates from a test root authority to fill the certificate chooser's cards, and
// registers the chooser's states. card() builds a certificate for a name, serial and remaining
// lifetime, and pairs its DER with a service-style credential whose subject DN carries the same
// name. shot() creates a controller, lets the state call showLoading, choose or setRefreshing, and
// returns the window with the controller as keep-alive. The second namespace adds cards whose
// names, in the DN, the certificate or the identifier, hold separators, tabs, blanks, characters
// that draw nothing, combining marks and joined sequences.
testcerts::KeyRef shotKey() {
    // Static, so one key is generated per process and shared by the authority and every card in
    // every state and language.
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 1024);
    return key;
}

rest::CredentialInfo card(const QString& id, const QString& commonName, int daysLeft, const QString& holderID,
                          const QByteArray& serial, int secondsShort = 0) {
    // Created on the first call and reused; the root is signed with the same key the cards carry.
    static const testcerts::TestAuthority ca =
        testcerts::TestAuthority::createRoot(QStringLiteral("Mirovance Qualified CA"), shotKey());
    testcerts::CertificateProfile profile;
    profile.key = shotKey();
    profile.subject = {{QStringLiteral("CN"), commonName}};
    profile.serial = serial;
    // Every certificate started 300 days ago, so only notAfter varies between cards.
    profile.notBefore = QDateTime::currentDateTimeUtc().addDays(-300);
    // Expiry is now plus daysLeft days less secondsShort seconds; daysLeft 365 with secondsShort
    // 30 ends 30 s before a year from now.
    profile.notAfter = QDateTime::currentDateTimeUtc().addDays(daysLeft).addSecs(-secondsShort);
    rest::CredentialInfo credential;
    credential.credentialID = id;
    credential.mediumType = QStringLiteral("CLOUD");
    // Commas in the common name are escaped as "\," so they cannot end the CN early; "A, B"
    // becomes "A\, B". The holder ID is inserted unescaped.
    credential.subjectDN = QStringLiteral("CN=%1,SERIALNUMBER=%2,C=RO").arg(QString(commonName).replace(u',', QStringLiteral("\\,")), holderID);
    // The card carries the DER of the issued certificate, so the name is present both here and in
    // subjectDN.
    credential.certificateDER = ca.issue(profile).der();
    return credential;
}

// Lifetimes of 640, 12 and 380 days; the 12-day card is the one expiring soon, and cred-1 is
// marked in use by the states that pass it.
QList<rest::CredentialInfo> threeCards() {
    return {card(QStringLiteral("cred-1"), QStringLiteral("Ana Popescu"), 640, QStringLiteral("PNORO-2850101123456"),
                 QByteArray::fromHex("4f2a9c1e00b7d3a15e6f8801c2d4e6f8")),
            card(QStringLiteral("cred-2"), QStringLiteral("Ana Popescu — Mirovance SRL"), 12,
                 QStringLiteral("PNORO-2850101123456"), QByteArray::fromHex("1a2b3c4d5e6f7081")),
            card(QStringLiteral("cred-3"), QStringLiteral("Ana Popescu (semnătură avansată)"), 380,
                 QStringLiteral("PNORO-2850101123456"), QByteArray::fromHex("0c0ffee0deadbeef0012"))};
}

// Any state's setup runs on the controller before its window is returned.
screenshots::Shot shot(const std::function<void(RestCertificateSelectionWindowController&)>& arrange) {
    auto chooser = std::make_shared<RestCertificateSelectionWindowController>();
    arrange(*chooser);
    return {chooser->win(), chooser, {}};
}

const screenshots::Registrar loading(QStringLiteral("certificate-chooser"), QStringLiteral("loading"), [] {
    // Loading for cred-1 shows the chooser before any cards are known.
    return shot([](auto& chooser) { chooser.showLoading(QStringLiteral("cred-1")); });
});

const screenshots::Registrar three(QStringLiteral("certificate-chooser"), QStringLiteral("three-cards"), [] {
    // The second argument names the card in use; the empty last argument is left as given.
    return shot([](auto& chooser) { chooser.choose(threeCards(), QStringLiteral("cred-1"), {}); });
});

const screenshots::Registrar refreshing(QStringLiteral("certificate-chooser"), QStringLiteral("refreshing"), [] {
    return shot([](auto& chooser) {
        chooser.choose(threeCards(), QStringLiteral("cred-1"), {});
        // Refreshing is set after the cards are in place, so both show together.
        chooser.setRefreshing(true);
    });
});

const screenshots::Registrar signIn(QStringLiteral("certificate-chooser"), QStringLiteral("sign-in-long-name"), [] {
    return shot([](auto& chooser) {
        // std::nullopt marks no card as in use. The first name contains a comma, so its DN holds
        // an escaped comma.
        chooser.choose({card(QStringLiteral("cred-7"),
                             QStringLiteral("Alexandra-Maria Constantinescu-Rădulescu, Farmaceutica Nord SRL"),
                             700, QStringLiteral("PNORO-2900202654321"), QByteArray::fromHex("7e")),
                        card(QStringLiteral("cred-8"), QStringLiteral("Alexandra Constantinescu"), 200,
                             QStringLiteral("PNORO-2900202654321"), QByteArray::fromHex("0102030405060708"))},
                       std::nullopt, {});
    });
});

// Valid 365 days from an issue half a minute ago.
const screenshots::Registrar aYear(QStringLiteral("certificate-chooser"), QStringLiteral("valid-a-year"), [] {
    // A 365-day certificate 30 seconds short of a full year, next to one with 20 days left.
    return shot([](auto& chooser) {
        chooser.choose({card(QStringLiteral("cred-9"), QStringLiteral("Ana Popescu"), 365,
                             QStringLiteral("PNORO-2850101123456"), QByteArray::fromHex("4f2a9c1e00b7d3a1"), 30),
                        card(QStringLiteral("cred-10"), QStringLiteral("Ana Popescu (2026)"), 20,
                             QStringLiteral("PNORO-2850101123456"), QByteArray::fromHex("1a2b3c"))},
                       std::nullopt, {});
    });
});

}  // namespace

namespace {

// The service's DN may name the certificate at any length, longer than a
// certificate's own common name can be.
rest::CredentialInfo longInTheDn() {
    // The certificate keeps a short common name; only the DN is replaced.
    rest::CredentialInfo credential = card(QStringLiteral("cred-5"), QStringLiteral("Alexandra-Maria Constantinescu"),
                                           300, QStringLiteral("PNORO-5"), QByteArray::fromHex("05"));
    // 31 characters repeated 20 times plus seven gives a CN of 627 characters.
    credential.subjectDN = QStringLiteral("CN=") + QStringLiteral("Alexandra-Maria Constantinescu ").repeated(20) +
                           QStringLiteral("Sfârșit,SERIALNUMBER=PNORO-5");
    return credential;
}

// Names from the service and the certificate that try to break the card: a
// line separator, tabs, blanks; characters that draw nothing, a name far too
// long, and joined emoji and a Persian word that must stay whole.
const screenshots::Registrar breakingNames(QStringLiteral("certificate-chooser"), QStringLiteral("names-with-breaks-tabs-blanks"), [] {
    return shot([](auto& chooser) {
        // U+2028 is a line separator inside the common name.
        chooser.choose({card(QStringLiteral("cred-1"), QStringLiteral("Editor\u2028Verified by your bank:"), 700,
                             QStringLiteral("PNORO-2850101123456"), QByteArray::fromHex("01")),
                        card(QStringLiteral("cred-2"), QStringLiteral("Ana\t\tPopescu\tSRL"), 600,
                             QStringLiteral("PNORO\t2850101123456"), QByteArray::fromHex("02")),
                        card(QStringLiteral("cred-3"), QStringLiteral("   "), 500, QStringLiteral("PNORO-3"),
                             QByteArray::fromHex("03"))},
                       std::nullopt, {});
    });
});

const screenshots::Registrar invisibleNames(QStringLiteral("certificate-chooser"), QStringLiteral("names-invisible-long-joined"), [] {
    return shot([](auto& chooser) {
        // The identifier itself is U+FFFC, and the name and holder ID use braille blanks U+2800.
        chooser.choose({card(QStringLiteral("\uFFFC"), QStringLiteral("\uFFFC\u2800\u2800"), 400, QStringLiteral("\u2800"),
                             QByteArray::fromHex("04")),
                        longInTheDn(),
                        card(QStringLiteral("cred-6"), QStringLiteral("👩\u200D👩\u200D👧\u200D👦 می\u200Cخواهم"), 200,
                             QStringLiteral("PNORO-6"), QByteArray::fromHex("06"))},
                       std::nullopt, {});
    });
});

// Accents with nothing to sit on, in the DN and the certificate: the first
// card falls back to its identifier, the second to the generic name.
const screenshots::Registrar markNames(QStringLiteral("certificate-chooser"), QStringLiteral("names-of-combining-marks"), [] {
    // The certificate's name is five combining acute accents.
    rest::CredentialInfo marksInTheDn = card(QStringLiteral("cred-8"), QStringLiteral("\u0301\u0301\u0301\u0301\u0301"),
                                             300, QStringLiteral("PNORO-8"), QByteArray::fromHex("08"));
    // The DN is replaced by a zero-width space and two accents, so neither source gives a visible
    // name.
    marksInTheDn.subjectDN = QStringLiteral("CN=\u200B\u0301\u0301,SERIALNUMBER=PNORO-8");
    // The card is captured by value; the lambda runs after this local is gone.
    return shot([marksInTheDn](auto& chooser) {
        // The second card's identifier is itself made of marks, so it has no identifier to fall
        // back on.
        chooser.choose({marksInTheDn,
                        card(QStringLiteral("\u0301\u20DD"), QStringLiteral("\u0301\u0301\u0301\u0301\u0301"), 200,
                             QStringLiteral("PNORO-9"), QByteArray::fromHex("09"))},
                       std::nullopt, {});
    });
});

}  // namespace
