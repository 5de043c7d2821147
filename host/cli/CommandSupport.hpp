#pragma once
// Small helpers that the command groups share.

#include "ArvexKit/Router.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zinth::cli {

// The process's one service client (the extension's).
std::shared_ptr<arvex::Router> router();

// Throws CommandError (refused) in demonstration mode, where nothing is sent to Arvex; `what`
// names the job that needs Arvex ("taking a photo").
void refuseInDemonstration(const std::string& what);

// Text from the relay in quotes, safe for a terminal.
std::string inQuotes(const std::string& text);

// What a process the desktop starts for us later (the mount's service, the sign-in handler)
// needs to reach the same relay and folders: "NAME=value" of each such setting this one has.
std::vector<std::string> forwardedSettings();

// The value, or null, for --json output.
template <class T> nlohmann::json optional(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace zinth::cli
