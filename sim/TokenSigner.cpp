/*
 * Builds and checks signed tokens made of three base64url parts joined by dots: a fixed header,
 * the claims, and an HMAC-SHA256 over the first two. Signing and verifying share one key, set at
 * construction, so an instance that made its own random key accepts only tokens signed with that
 * key. Verification goes from form to signature to claims, so the claims are parsed only once the
 * signature matches.
 */
#include "sim/TokenSigner.hpp"

#include "sim/Crypto.hpp"

namespace arvexsim {

namespace {
const std::string& encodedHeader() {
    static const std::string header = crypto::base64URL(R"({"alg":"HS256","typ":"JWT"})");
    return header;
}
} // namespace

TokenSigner::TokenSigner(std::string key) : key_(key.empty() ? crypto::randomBytes(32) : std::move(key)) {}

std::string TokenSigner::sign(const nlohmann::json& claims) const {
    std::string input = encodedHeader() + "." + crypto::base64URL(claims.dump());
    return input + "." + crypto::base64URL(crypto::hmacSHA256(key_, input));
}

std::optional<nlohmann::json> TokenSigner::verify(const std::string& token,
                                                  std::chrono::system_clock::time_point now) const {
    auto first = token.find('.');
    // Exactly two dots are required: "a.b.c" gives positions 1 and 3, while "a.b" and "a.b.c.d"
    // are refused.
    auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return std::nullopt;
    std::string signature;
    if (!crypto::decodeBase64URL(std::string_view(token).substr(second + 1), signature)) return std::nullopt;
    if (!crypto::equalSecrets(signature, crypto::hmacSHA256(key_, std::string_view(token).substr(0, second))))
        return std::nullopt;
    // Only our own header is ever signed, so a valid signature vouches for "alg" too.
    std::string payload;
    if (!crypto::decodeBase64URL(std::string_view(token).substr(first + 1, second - first - 1), payload))
        return std::nullopt;
    auto claims = nlohmann::json::parse(payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) return std::nullopt;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A token has expired once its "exp" is reached: with 1000 it passes at 999 and fails at 1000.
    if (seconds >= claims["exp"].get<std::int64_t>()) return std::nullopt;
    return claims;
}

} // namespace arvexsim
