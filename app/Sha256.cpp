/*
 * Wraps nettle's SHA-256 context: the constructor initialises it, Update feeds bytes in pieces,
 * and HexDigest turns the 32-byte digest into text.
 */
#include "app/Sha256.h"

#include <cstdint>

Sha256::Sha256() {
    sha256_init(&context_);
}

void Sha256::Update(std::string_view bytes) {
    sha256_update(&context_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::string Sha256::HexDigest() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context_, sizeof digest, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : digest) {
        // Each byte becomes two digits, high nibble first, so the byte 0x3a gives "3a".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}
