#pragma once
// Runs the real programs for end-to-end tests: every child is started with posix_spawn and
// pipes, every wait is bounded, and every child is ended by its own pid.
//
// A Corner is a private setting for one test: its own XDG folders, HOME, TMPDIR and app group,
// so nothing of the user's is read or written.

#include "tests/support/FileBytes.hpp"
#include "tests/support/Scratch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2etest {

using namespace std::chrono_literals;

struct Result {
    int exitCode = -1; // 128 + signal when killed by one
    std::string out;
    std::string err;
    bool timedOut = false;
};

using Environment = std::map<std::string, std::string>;

// Starts a program with its standard streams on pipes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const Environment& environment);
    ~Child(); // SIGKILL if still running, then reaped
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string& text);
    void closeInput();
    // The next line of standard output (or error), without its newline; nothing at the deadline
    // or the end of the stream. Reading one stream keeps collecting the other.
    std::optional<std::string> readLine(bool fromError, std::chrono::milliseconds limit);
    // Waits for the end (SIGKILL at the limit) and collects what is left of both streams.
    Result wait(std::chrono::milliseconds limit);
    void signal(int number);

  private:
    bool pump(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuffer_, errBuffer_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs a program to its end, feeding `input`.
Result run(const std::vector<std::string>& argv, const Environment& environment, const std::string& input = "",
           std::chrono::milliseconds limit = 60s);

class Corner {
  public:
    Corner();
    Corner(const Corner&) = delete;
    Corner& operator=(const Corner&) = delete;

    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path dataHome() const { return root() / "data"; }
    std::filesystem::path stateHome() const { return root() / "state"; }
    std::filesystem::path groupFolder() const;
    Environment environment; // the process's, minus display and zinth settings, plus the corner's

    // zinth with `arguments` in this corner.
    Result zinth(const std::vector<std::string>& arguments, const std::string& input = "") const;

  private:
    testsupport::ScratchFolder folder_{"zinth-e2e"}; // removed with the corner
};

// The simulator program, serving until destroyed.
class Simulator {
  public:
    // `phones`: id → folder; extra arguments follow.
    Simulator(const Corner& corner, const std::map<std::string, std::filesystem::path>& phones,
              const std::vector<std::string>& extra = {"--approve"});
    ~Simulator();
    const std::string& baseURL() const { return base_; }

    // A line of --control input (the simulator must have been started with --control).
    void command(const std::string& line);
    // Tool calls of a tool so far, or GETs of transfer addresses for "transfer" (--control).
    int count(const std::string& target);

  private:
    std::unique_ptr<Child> child_;
    std::string base_;
};

// Fills `folder` with the sample phone (arvex-sim --make-sample-phone).
void makeSamplePhone(const Corner& corner, const std::filesystem::path& folder);
// A loopback address where nothing listens.
std::string closedPortURL();
// The Location of the redirect the sign-in page answers with (as a browser would see it).
std::string signInRedirect(const std::string& loginURL);

// The program's standard output as JSON; a test failure (and a discarded value) when it is not.
nlohmann::json parse(const Result& result);

using testsupport::readFile;
using testsupport::writeFile;

} // namespace e2etest
