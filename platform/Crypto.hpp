#pragma once
// Digests, encodings and randomness, through OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string hex(const Digest& digest); // lower-case

// Incremental SHA-256, for digests of data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Digest finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64UrlEncode(std::string_view bytes);
// Accepts the URL-safe alphabet with or without padding.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Bytes from the cryptographically secure random source.
std::string randomBytes(std::size_t count);

} // namespace platform::crypto
