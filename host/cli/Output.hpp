#pragma once
// The one place that decides what zinth prints, and where.
//
// - Results go to standard output: one JSON document with --json, else text for people.
// - Notes (what happened, what to try next) go to standard error, and only without --json, so
//   a script reading --json output never has to filter anything.
// - Prompts the user must see (the sign-in address) go to standard error in both modes.
// - Failures go to standard error: "zinth: <message>", or with --json one object
//   {"error": {"kind", "message", "exit_code"}}.
// - Events of a watch go to standard output as they happen: one compact JSON object per line
//   with --json, else a line for people; each is flushed at once.
// - Transfer progress and other status lines (a countdown) are drawn only when standard error is
//   a terminal and --json is off; progress is safe to update from any thread.

#include "host/common/HostError.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zinth::cli {

class Output {
  public:
    Output();

    void setJSON(bool on) { json_ = on; }
    bool json() const { return json_; }

    // `data` with --json, else whatever `human` writes.
    void result(const nlohmann::json& data, const std::function<void(std::ostream&)>& human) const;
    void note(std::string_view text) const;
    void prompt(std::string_view text) const;
    void warning(std::string_view text) const;
    void event(const nlohmann::json& object, std::string_view line) const;

    // A status line on standard error, redrawn in place; only where `drawsStatus()`.
    bool drawsStatus() const { return stderrTerminal_ && !json_; }
    void drawStatus(std::string_view line) const;
    void clearStatus() const;
    // Reports the failure and gives the exit code to end with.
    int failure(const host::HostError& error) const;

    bool stdoutIsTerminal() const { return stdoutTerminal_; }

    // A progress line for one transfer, drawn once it has run for a moment (short ones never
    // flicker); finishes (clears its line) when destroyed.
    class Progress {
      public:
        Progress(const Output& output, std::string label, int64_t total);
        ~Progress();
        Progress(const Progress&) = delete;
        Progress& operator=(const Progress&) = delete;
        // `total` < 0 keeps the total given at construction.
        void update(int64_t done, int64_t total);
        bool visible() const { return visible_; }

      private:
        std::mutex mutex_;
        std::string label_;
        int64_t total_;
        bool visible_;
        bool drawn_ = false;
        std::chrono::steady_clock::time_point started_;
        std::chrono::steady_clock::time_point lastDrawn_{};
    };

    // "1.5 MB" style sizes for people.
    static std::string bytes(int64_t count);

  private:
    bool json_ = false;
    bool stdoutTerminal_ = false;
    bool stderrTerminal_ = false;
};

} // namespace zinth::cli
