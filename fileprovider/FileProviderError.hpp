#pragma once
// The one error type that crosses from the extension to the framework: a domain, the exact code,
// and an optional description (the only user info the extension ever sets). Other errors (the
// local backend's file-system errors) cross unchanged; hosts translate both in one place.
//
// `underlying()` is the failure the error was translated from, when there was one. The framework
// never sees it (it is not user info and takes no part in equality); hosts read it to tell, say,
// a relay's refusal from a failure where the code alone can't.

#include <exception>
#include <optional>
#include <string>

namespace fileprovider {

class FileProviderError : public std::exception {
  public:
    enum class Domain { fileProvider, cocoa };

    // File-provider domain.
    static constexpr long notAuthenticated = -1000;
    static constexpr long syncAnchorExpired = -1002;
    static constexpr long serverUnreachable = -1004;
    static constexpr long noSuchItem = -1005;
    static constexpr long excludedFromSync = -2010;
    // Cocoa-compatible domain.
    static constexpr long fileReadUnknown = 256;
    static constexpr long fileWriteNoPermission = 513;
    static constexpr long fileWriteInvalidFileName = 642;
    static constexpr long userCancelled = 3072;
    static constexpr long featureUnsupported = 3328;

    FileProviderError(Domain domain, long code, std::optional<std::string> description = std::nullopt);

    static FileProviderError fileProvider(long code) { return {Domain::fileProvider, code}; }
    static FileProviderError cocoa(long code, std::optional<std::string> description = std::nullopt) {
        return {Domain::cocoa, code, std::move(description)};
    }

    Domain domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    // The localized description carried in the user info, when there is one.
    const std::optional<std::string>& description() const noexcept { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    FileProviderError& setUnderlying(std::exception_ptr underlying) {
        underlying_ = std::move(underlying);
        return *this;
    }

    bool operator==(const FileProviderError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
    }

  private:
    Domain domain_;
    long code_;
    std::optional<std::string> description_;
    std::string what_;
    std::exception_ptr underlying_;
};

} // namespace fileprovider
