/*
 * Keeps one sign-in on disk so that separate processes can start it, finish it and learn how it
 * ended. save() writes the record, and claim() moves it to a second name and checks it. The
 * finisher then calls finished() or release() when the verifier is used up, or unclaim() to put
 * the record back. The outcome travels the other way in a third file, written by report() and
 * consumed by takeOutcome(). The objects hold nothing but the path, so all shared state is in
 * these files.
 */
#include "host/cli/PendingSignIn.hpp"

#include "host/cli/CommandError.hpp"

#include "platform/Files.hpp"
#include "platform/Iso8601.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <signal.h>
#include <unistd.h>

namespace zinth::cli {

PendingSignIn::PendingSignIn() : PendingSignIn(platform::files::stateDirectory() / "signin.json") {}

PendingSignIn::PendingSignIn(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path PendingSignIn::claimed() const {
    return file_.string() + ".claimed";
}

std::filesystem::path PendingSignIn::outcome() const {
    // Replaces the extension where claimed() appends to it: signin.json gives signin.result here
    // and signin.json.claimed there.
    auto name = file_;
    return name.replace_extension(".result");
}

namespace {

nlohmann::json readRecord(const std::filesystem::path& file) {
    const auto text = platform::files::readFile(file);
    // Parsing without exceptions turns a missing, empty or broken file into a discarded value,
    // which the next line changes to an empty object, so callers can search it freely.
    auto record = nlohmann::json::parse(text.value_or(""), nullptr, false);
    return record.is_object() ? record : nlohmann::json::object();
}

} // namespace

void PendingSignIn::save(const std::string& verifier, const std::string& baseURL, std::optional<int> waiter) const {
    nlohmann::json record = {{"verifier", verifier},
                             {"base_url", baseURL},
                             {"started", platform::iso8601::format(std::chrono::system_clock::now())}};
    if (waiter) record["waiter"] = *waiter;
    platform::files::createDirectories(file_.parent_path(), 0700);
    std::error_code error;
    // An outcome left from an earlier sign-in goes before the new record appears, or a waiting
    // process could take it for its own.
    std::filesystem::remove(outcome(), error);
    platform::files::writeAtomically(file_, record.dump(), 0600);
}

bool PendingSignIn::isWaiting() const {
    std::error_code error;
    return std::filesystem::exists(file_, error);
}

std::optional<std::string> PendingSignIn::baseURL() const {
    const auto record = readRecord(file_);
    const auto it = record.find("base_url");
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool PendingSignIn::hasWaiter() const {
    // Read while the file is claimed too: the handler asks after taking the verifier.
    auto record = readRecord(file_);
    if (!record.contains("waiter")) record = readRecord(claimed());
    const auto it = record.find("waiter");
    if (it == record.end() || !it->is_number_integer()) return false;
    const auto pid = it->get<int64_t>();
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does but
    // belongs to another user. Zero and negative numbers are kept out because kill() would take
    // them as process groups.
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
           (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool PendingSignIn::isClaimed() const {
    std::error_code error;
    return std::filesystem::exists(claimed(), error);
}

std::optional<std::string> PendingSignIn::claim(const std::string& baseURL) const {
    const auto mine = claimed();
    // The rename is atomic, so of two finishers one gets the file and the other finds no source
    // and returns nothing. From here the record stays under the claimed name until release() or
    // unclaim().
    if (std::rename(file_.c_str(), mine.c_str()) != 0) return std::nullopt;
    const auto text = platform::files::readFile(mine);
    auto record = nlohmann::json::parse(text.value_or(""), nullptr, false);
    // Gives an empty string for a missing or non-text field, so the checks below treat damage and
    // absence alike.
    auto field = [&](const char* key) -> std::string {
        if (!record.is_object()) return {};
        auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto verifier = field("verifier");
    const auto started = platform::iso8601::parse(field("started"));
    if (verifier.empty() || !started) {
        release();
        throw CommandError(host::exitFailure, "The waiting sign-in was unreadable and has been dropped. "
                                              "Start again with `zinth signin`.");
    }
    if (field("base_url") != baseURL) {
        release();
        // The record was parsed into memory, so its address can still be quoted after release()
        // removed the file.
        throw CommandError(host::exitFailure, "The waiting sign-in was started with " + field("base_url") + ", not " +
                                                  baseURL +
                                                  " (ARVEX_BASE_URL differs). "
                                                  "Start again with `zinth signin`.");
    }
    // An age of exactly `lifetime` is still accepted. Each rejection in this method drops the
    // claimed file first, so the same record can't be claimed again.
    if (std::chrono::system_clock::now() - *started > lifetime) {
        release();
        throw CommandError(host::exitFailure, "The sign-in was started too long ago. Start again with `zinth signin`.");
    }
    return verifier;
}

void PendingSignIn::release() const {
    std::error_code error;
    std::filesystem::remove(claimed(), error);
}

void PendingSignIn::unclaim() const {
    const auto mine = claimed();
    // link() never replaces: a sign-in started meanwhile keeps its own file.
    if (::link(mine.c_str(), file_.c_str()) != 0 && errno != EEXIST) {
        // Reached when linking fails for another reason, such as a filesystem without hard links.
        // The rename itself removes the claimed name, so no release() is needed.
        std::rename(mine.c_str(), file_.c_str());
        return;
    }
    // After a successful link both names lead to the same file and dropping the claimed one leaves
    // the record waiting. After EEXIST it discards the older record.
    release();
}

void PendingSignIn::finished(const Outcome& result) const {
    // report() swallows write errors, so the claimed file is removed even when the outcome could
    // not be left.
    report(result);
    release();
}

void PendingSignIn::report(const Outcome& result) const {
    nlohmann::json record = {{"signed_in", result.signedIn},
                             {"message", result.message},
                             {"exit_code", result.exitCode},
                             {"open", result.open}};
    try {
        platform::files::createDirectories(file_.parent_path(), 0700);
        platform::files::writeAtomically(outcome(), record.dump(), 0600);
    } catch (const std::exception&) {
        // The waiting terminal then times out; the sign-in itself is decided already.
    }
}

std::optional<PendingSignIn::Outcome> PendingSignIn::takeOutcome() const {
    const auto text = platform::files::readFile(outcome());
    if (!text) return std::nullopt;
    std::error_code error;
    // Removed before it is parsed, so an unreadable outcome is also reported only once.
    std::filesystem::remove(outcome(), error);
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    Outcome result;
    try {
        result.signedIn = record.value("signed_in", false);
        result.message = record.value("message", "");
        // Without an exit code the result decides: 0 when signed in, otherwise 1. A field of the
        // wrong type, or text that is no JSON object, throws and ends in the handler below.
        result.exitCode = record.value("exit_code", result.signedIn ? 0 : 1);
        result.open = record.value("open", false);
    } catch (const nlohmann::json::exception&) {
        // Not a record this program wrote: a failure without words.
        result = Outcome{false, "", 1, false};
    }
    return result;
}

void PendingSignIn::discard() const {
    std::error_code error;
    std::filesystem::remove(file_, error);
}

} // namespace zinth::cli
