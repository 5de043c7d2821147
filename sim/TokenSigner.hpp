#pragma once
// Access tokens: JWTs signed with HS256.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace arvexsim {

class TokenSigner {
  public:
    // An empty key is replaced by a random one.
    explicit TokenSigner(std::string key);

    std::string sign(const nlohmann::json& claims) const;
    // The claims of a token signed with this key whose "exp" lies after now; nothing otherwise.
    std::optional<nlohmann::json> verify(const std::string& token, std::chrono::system_clock::time_point now) const;

  private:
    std::string key_;
};

} // namespace arvexsim
