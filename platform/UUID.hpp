#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UUID {
  public:
    static UUID random(); // version 4, from the secure random source
    // Accepts the 8-4-4-4-12 hexadecimal form in either letter case.
    static std::optional<UUID> parse(std::string_view text);
    std::string string() const; // upper-case 8-4-4-4-12
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const UUID&) const = default;

  private:
    std::array<uint8_t, 16> bytes_{};
};

} // namespace platform
