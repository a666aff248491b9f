#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <memory>

class QPushButton;
class QVBoxLayout;

// The details of every stored certificate: one block of label/value rows per
// certificate file, a Close button and a button that shows the certificates
// in the desktop's certificate viewer. It only reads the certificate store.
// The window is hidden, never closed, and rebuilt on every show().
class CertificateInfoWindowController : public QObject {
    Q_OBJECT

public:
    explicit CertificateInfoWindowController(QObject* parent = nullptr);
    ~CertificateInfoWindowController() override;

    // Rebuilds the content from the store and brings the window to the front.
    void show();

    QDialog* win() const { return win_.get(); }
    // The content of the last show(); none before the first.
    QWidget* mainStack() const { return mainStack_; }

    void didTapClose();
    void didTapSystemViewer();

private:
    void rebuildContent();

    std::unique_ptr<QDialog> win_;
    QVBoxLayout* windowLayout_ = nullptr;
    QPointer<QWidget> mainStack_;
};
