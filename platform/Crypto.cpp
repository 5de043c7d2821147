/*
 * Hashes bytes with SHA-256, in one call or piece by piece, converts bytes to text and back, and
 * draws random bytes, all on top of OpenSSL. The URL-safe base64 pair is a thin layer over the
 * standard pair: it swaps two characters and handles the padding, so base64Decode() makes the
 * strict checks for both. Text that does not decode gives an empty optional, not an exception.
 */
#include "platform/Crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace platform::crypto {

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

Digest sha256(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
    return digest;
}

std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

struct Sha256::Impl {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(context); }
};

// If this throws, impl_ is already built, so its destructor still frees the context.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->context || EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
}

// Defined here because unique_ptr must see the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(impl_->context, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->context, digest.data(), &length);
    // Ready for another message, like a fresh object.
    EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr);
    return digest;
}

std::string base64Encode(std::string_view bytes) {
    // Each started group of three bytes takes four characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // EVP_DecodeBlock skips white space and keeps padding bytes: check the strict form first.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // At most two = signs count as padding; a third, or one further in, fails the character check
    // below.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Character(text[i])) return std::nullopt;
    if (text.empty()) return std::string();
    std::string bytes(text.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // OpenSSL counts each padding sign as a zero byte: TQ== decodes to 3 bytes, and taking off 2
    // leaves the single byte M.
    bytes.resize(static_cast<size_t>(written) - padding);
    return bytes;
}

std::string base64UrlEncode(std::string_view bytes) {
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/')
            return std::nullopt;
    }
    // One leftover character holds 6 bits, too few for a byte. Two or three are padded below, TQ
    // to TQ==; text that brings its own = goes on unpadded.
    if (standard.size() % 4 == 1) return std::nullopt;
    if (standard.find('=') == std::string::npos)
        while (standard.size() % 4 != 0)
            standard += '=';
    return base64Decode(standard);
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // Throwing keeps the zero-filled buffer from being taken for random bytes.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The secure random source failed.");
    return bytes;
}

} // namespace platform::crypto
