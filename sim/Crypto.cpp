/*
 * Wraps OpenSSL for random bytes, hashing, message authentication and URL-safe base64, with
 * std::string holding raw bytes as well as text. Failures of the random source and of HMAC throw,
 * whereas undecodable base64 is reported by a false return.
 */
#include "sim/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace arvexsim::crypto {

namespace {
const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
} // namespace

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the secure random source failed");
    return out;
}

std::string randomID(std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both shifted and masked values within 0 to 15, so 0xa7 becomes "a7".
    for (unsigned char c : randomBytes(n)) {
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(bytesOf(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(data), data.size(), mac, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string base64URL(std::string_view bytes) {
    // Every three bytes begun take four characters, and EVP_EncodeBlock adds a NUL, hence the
    // extra one. A single byte needs room for 5, yields 4 and keeps 2 once the padding is gone.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

bool decodeBase64URL(std::string_view text, std::string& bytes) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/')
            return false;
    }
    while (!standard.empty() && standard.back() == '=')
        standard.pop_back();
    std::size_t unpadded = standard.size();
    // One leftover character carries only six bits, too few for a byte.
    if (unpadded % 4 == 1) return false;
    // EVP_DecodeBlock needs full groups of four. "TQ" becomes "TQ==", decodes to 3 bytes and loses
    // the 2 that stand for padding, leaving "M".
    while (standard.size() % 4 != 0)
        standard += '=';
    std::string out(3 * (standard.size() / 4) + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(standard),
                            static_cast<int>(standard.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as zero bytes; drop them.
    out.resize(static_cast<std::size_t>(n) - (standard.size() - unpadded));
    // The caller's bytes are replaced only on success.
    bytes = std::move(out);
    return true;
}

bool equalSecrets(std::string_view a, std::string_view b) {
    // A difference in length returns at once; only the contents are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace arvexsim::crypto
