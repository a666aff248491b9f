/*
 * Runs every store's save, load and clear with recognisable secrets through the fake secret store
 * that the SecretStoreTest fixture installs, first with the store working and then with it failing
 * on a set status. It then reads the log file back and checks that none of those secrets reached
 * it. One line the failing pass must log is checked first, so the search is known to run over the
 * right file.
 */
#include "agent/foundation/CredentialStore.h"
#include "agent/foundation/PersistentOtpStore.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "tests/fakes/FakeClock.h"
#include "tests/foundation/StoreTestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

// Adds nothing to SecretStoreTest, so each test here starts with an empty fake store installed for
// its length.
class SecretLog : public SecretStoreTest {};

// Every store saves, loads and clears recognisable secrets, once with a working
// secret store and once with a failing one; none of them may reach the log.
TEST_F(SecretLog, HoldsNoSecretOfAnyStore) {
    // Each value has its own tag and a "-secret" suffix, so a match in the log points to one
    // secret and cannot come from ordinary log text.
    const QString pin = QStringLiteral("PIN-7391-secret");
    const QString cnp = QStringLiteral("CNP-1800101-secret");
    const QString password = QStringLiteral("PASSWORD-Ab9-secret");
    const QString refreshToken = QStringLiteral("REFRESH-eyJ4-secret");
    const QString otp = QStringLiteral("OTP-553311-secret");
    const QString otpUser = QStringLiteral("OTPUSER-secret");
    FakeClock clock;

    // With 0 the fake store accepts writes, so the loads below return values; with the nonzero
    // status it fails them, the loads come back empty, and that status must appear in the log line
    // checked later.
    for (const qint32 failure : {0, -25308}) {
        secrets.failStores = failure;
        CredentialStore::save(cnp, pin);
        CredentialStore::saveBiometric(cnp, pin);
        CredentialStore::saveAccountPassword(password);
        EXPECT_EQ(CredentialStore::load().has_value(), failure == 0);
        EXPECT_EQ(CredentialStore::loadAccountPassword().has_value(), failure == 0);
        CredentialStore::forgetRememberedPINOnce();
        CredentialStore::clear();
        CredentialStore::clearAccountPassword();

        RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), refreshToken, true);
        RemoteSessionStore::updateRefreshToken(refreshToken + QStringLiteral("-2"));
        EXPECT_EQ(RemoteSessionStore::load().has_value(), failure == 0);
        RemoteSessionStore::clear();

        PersistentOtpStore::save(otpUser, otp, pin, clock.now().addSecs(3600));
        EXPECT_EQ(PersistentOtpStore::unlock(pin, clock).has_value(), failure == 0);
        // A PIN with an extra "x" must never unlock the stored code, whether or not the store is
        // failing.
        EXPECT_EQ(PersistentOtpStore::unlock(pin + QStringLiteral("x"), clock), std::nullopt);
        PersistentOtpStore::clear();
    }

    // Flushes first so that lines still queued are in the file before it is read.
    LogUtils::flush();
    QFile file(QString::fromStdString(LogUtils::logFilePath()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    ASSERT_TRUE(log.contains(QStringLiteral("RemoteSession: save failed (OSStatus -25308)")));  // the log is the right file
    for (const QString& secret : {pin, cnp, password, refreshToken, otp, otpUser})
        EXPECT_FALSE(log.contains(secret)) << qPrintable(secret);
}

}  // namespace
