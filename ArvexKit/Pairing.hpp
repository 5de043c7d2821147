#pragma once
// What a scanned or typed enrollment text designates: a short pairing code to claim, or the id
// of a registration session. Read with Router::pairing(text).

#include <string>

namespace arvex {

struct Pairing {
    enum class Kind { code, session };

    Kind kind;
    // code: 4 characters of A–Z and 2–7, upper case; session: a lower-case UUID.
    std::string value;

    static Pairing code(std::string value) { return {Kind::code, std::move(value)}; }
    static Pairing session(std::string value) { return {Kind::session, std::move(value)}; }

    bool operator==(const Pairing&) const = default;
};

} // namespace arvex
