#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// The agent's one door to OpenSSL's primitives. Functions that can fail
// return nullopt; nothing goes on with weak or missing randomness.
namespace crypto {

std::optional<QByteArray> randomBytes(int count);

QByteArray sha1(QByteArrayView data);
QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);

}  // namespace crypto
