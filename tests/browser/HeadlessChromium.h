#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <vector>

// The desktop's web browser for end-to-end tests: a headless Chromium with a
// fresh profile and no network of its own besides the pages it is sent to.
// Registered as the handler of "http" addresses, it receives what
// QDesktopServices::openUrl opens. Every browser it started is killed with its
// whole process group when it goes away.
class HeadlessChromium : public QObject {
    Q_OBJECT

public:
    HeadlessChromium();
    ~HeadlessChromium() override;

    // The browser program, empty when it is not installed.
    static QString program();

    // Takes over QDesktopServices for "http" until destroyed.
    void becomeDefaultBrowser();
    int launches() const { return static_cast<int>(processes_.size()); }
    // What the browsers printed, for a failing test's message.
    QByteArray log() const;

public slots:
    void openUrl(const QUrl& url);

private:
    void killAll();

    QTemporaryDir scratch_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    std::vector<qint64> groups_;  // process group ids, one per browser
    bool handling_ = false;
};
