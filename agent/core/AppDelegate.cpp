#include "agent/core/AppDelegate.h"

std::optional<QString> AppDelegate::SignError::errorDescription() const {
    if (kind_ == Kind::cancelled) return L(QStringLiteral("error.cancelled"));
    return message_;
}
