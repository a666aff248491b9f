#pragma once

#include <QByteArray>
#include <ostream>

// Readable failure output for byte strings: size and the start in hex.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << "QByteArray(" << bytes.size() << " bytes: " << bytes.left(24).toHex().constData()
        << (bytes.size() > 24 ? "...)" : ")");
}
