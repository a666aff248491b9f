/*
 * Decodes the request's digest as strict base64, giving nullopt when it is malformed.
 */
#include "agent/windows/SignRequest.h"

#include "agent/foundation/util/Strict.h"

std::optional<QByteArray> SignRequest::hashBytes() const { return strict::decodeBase64(hashBase64.toUtf8()); }
