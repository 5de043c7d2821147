#pragma once
// The proof-key verifier of a browser sign-in, kept between the `zinth signin` that started it
// and the `zinth signin --callback URL` that the desktop runs when the browser comes back.
//
// One JSON file, $XDG_STATE_HOME/zinth/signin.json, mode 0600 in a 0700 folder. Whoever
// finishes the sign-in first claims the file by renaming it (so two finishers can't both use
// one verifier) and removes it once the service took a code with it, whatever the outcome; a
// callback the service refused gives the file back, so the right one still finds it. A verifier is good for
// `lifetime`, and only for the service it was started with.
//
// A finisher in another process leaves its outcome in signin.result, so the `zinth signin`
// still waiting in the terminal can say how it ended: the desktop throws the handler's own
// output away. The waiting process writes its id into the file, so a handler can tell whether
// anyone will read that outcome.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zinth::cli {

class PendingSignIn {
  public:
    static constexpr std::chrono::minutes lifetime{30};

    PendingSignIn(); // in the state directory
    explicit PendingSignIn(std::filesystem::path file);

    // `waiter`: the process that waits for the outcome in a terminal, if any.
    void save(const std::string& verifier, const std::string& baseURL, std::optional<int> waiter = std::nullopt) const;
    bool isWaiting() const;
    // The service the waiting sign-in was started with; nothing when none waits or it can't be read.
    std::optional<std::string> baseURL() const;
    // Whether the process waiting in a terminal (save's `waiter`) still runs.
    bool hasWaiter() const;
    // Being finished by another process right now.
    bool isClaimed() const;
    // The verifier, taken out of the file (which is gone afterwards). Nothing when no sign-in is
    // waiting; CommandError when it is too old or for another service.
    std::optional<std::string> claim(const std::string& baseURL) const;
    // Done with the claimed verifier.
    void release() const;
    // Gives the claimed verifier back unused, so the sign-in goes on waiting for its address
    // (unless a newer sign-in was started meanwhile: that one stays).
    void unclaim() const;
    struct Outcome {
        bool signedIn = false;
        std::string message;
        int exitCode = 0;
        // The verifier was not spent: the sign-in can still be finished with its own address.
        bool open = false;
    };
    // Done with the claimed verifier, leaving the outcome for a waiting `zinth signin`.
    void finished(const Outcome& outcome) const;
    // Leaves the outcome for a waiting `zinth signin` and nothing else.
    void report(const Outcome& outcome) const;
    // The outcome a finisher left, taken (removed); nothing while there is none.
    std::optional<Outcome> takeOutcome() const;
    void discard() const;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path claimed() const;
    std::filesystem::path outcome() const;

    std::filesystem::path file_;
};

} // namespace zinth::cli
