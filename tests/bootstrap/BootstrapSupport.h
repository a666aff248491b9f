#pragma once

#include "agent/foundation/LogUtils.h"
#include "tests/support/LogCapture.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace bootstrap_test {

// Sets an environment variable (or removes it, for a null value) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_) qputenv(name_, old_);
        else qunsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

using ::LogCapture;

}  // namespace bootstrap_test
