#pragma once

#include "shared/TokenConfiguration.h"
#include "tokenextension/Pkcs11.h"

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

// One object of the token, with every attribute it shows.
class TokenObject {
public:
    // The certificate, the private key and the public key of one container,
    // with the handles 3i+1, 3i+2 and 3i+3 for the container at index i.
    static std::vector<TokenObject> objectsOf(const TokenConfiguration::Container& container, std::size_t index);

    // The mechanisms our keys accept, in the order C_GetMechanismList gives them.
    static const std::array<CK_MECHANISM_TYPE, 5>& mechanisms();

    CK_OBJECT_HANDLE handle() const { return handle_; }
    CK_OBJECT_CLASS objectClass() const { return class_; }
    const std::string& container() const { return container_; }
    bool canSign() const { return canSign_; }
    // The signature length of a key: the modulus in bytes.
    std::size_t modulusLength() const { return modulusLength_; }

    // True when every attribute of the template is present with the same value.
    bool matches(std::span<const CK_ATTRIBUTE> attributes) const;
    // C_GetAttributeValue for this object: fills what it can, returns the
    // first kind of problem met (sensitive, unknown, buffer too small).
    CK_RV copyAttributes(std::span<CK_ATTRIBUTE> attributes) const;

private:
    TokenObject(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass, const TokenConfiguration::Container& container);
    void set(CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t> value);
    void setBool(CK_ATTRIBUTE_TYPE type, bool value);
    void setULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);

    CK_OBJECT_HANDLE handle_;
    CK_OBJECT_CLASS class_;
    std::string container_;
    bool canSign_;
    std::size_t modulusLength_;
    std::map<CK_ATTRIBUTE_TYPE, std::vector<std::uint8_t>> attributes_;
};
