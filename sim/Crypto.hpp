#pragma once
// The few cryptographic primitives the simulator needs, over OpenSSL.

#include <string>
#include <string_view>

namespace arvexsim::crypto {

// n bytes from the system's secure random source; throws std::runtime_error when it fails.
std::string randomBytes(std::size_t n);
// A random identifier of n bytes written as lower-case hex (2n characters).
std::string randomID(std::size_t n = 16);

std::string sha256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);

// Base64 in the URL-safe alphabet without "=" padding.
std::string base64URL(std::string_view bytes);
// Reads the URL-safe form, with or without padding; false when it is not base64.
bool decodeBase64URL(std::string_view text, std::string& bytes);

// Compares in time that does not depend on where the texts differ.
bool equalSecrets(std::string_view a, std::string_view b);

} // namespace arvexsim::crypto
