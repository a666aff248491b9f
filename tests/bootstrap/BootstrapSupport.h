#pragma once

#include "agent/foundation/LogUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace bootstrap_test {

using testsupport::ScopedEnv;
using ::LogCapture;

}  // namespace bootstrap_test
