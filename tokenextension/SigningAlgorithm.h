#pragma once

// The signing algorithms a token session can be asked for. Only the four
// "digest, PKCS#1 v1.5" variants are supported; the raw one stands for a
// CKM_RSA_PKCS input that is not a DigestInfo.
enum class SigningAlgorithm {
    rsaSignatureDigestPKCS1v15SHA256,
    rsaSignatureDigestPKCS1v15SHA384,
    rsaSignatureDigestPKCS1v15SHA512,
    rsaSignatureDigestPKCS1v15SHA1,
    rsaSignatureRaw,
};
