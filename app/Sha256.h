// Sha256: the SHA-256 digest of bytes fed in pieces (an image file as it is
// read), through nettle. One thread per object; no locks; cannot fail.
#pragma once

#include <nettle/sha2.h>

#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();
    void Update(std::string_view bytes);
    // Lower-case hexadecimal digest of everything fed so far; the object
    // starts over afterwards.
    std::string HexDigest();

private:
    sha256_ctx context_;
};
