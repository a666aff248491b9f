#pragma once

#include "agent/windows/Alert.h"

#include <QIcon>
#include <QMessageBox>
#include <QStringList>
#include <functional>

// The alerts of the certificate import (sign-in errors, the stay-signed-in
// offer, the publication warning, the remember-me warning). They open without
// a nested event loop, so signing requests are still served while one is up;
// their texts are plain text, whatever they hold. `answered` gets the index
// of the button pressed (the first is the default, the last answers Escape),
// or -1 when the alert went away otherwise. No buttons: one OK button.
Alert* openCertificateImportAlert(QWidget* parent, QMessageBox::Icon icon, const QString& message,
                                  const QString& informative, const QStringList& buttons,
                                  std::function<void(int)> answered, const QIcon& customIcon = QIcon());
