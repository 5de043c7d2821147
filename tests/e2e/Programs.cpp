/*
 * Starts the real programs as child processes, talks to them through pipes and gives each test a
 * private environment to run them in. Child is the base: pump() moves output from both pipes into
 * buffers, readLine() takes lines from them, and wait() drains the rest and reaps the process.
 * run() wraps one Child from start to end, and Corner::zinth() uses it with the corner's
 * environment. Simulator instead keeps its Child alive, learns its address from the first output
 * line and exchanges control lines with it until the destructor stops it.
 */
#include "Programs.hpp"

#include "platform/CookieStore.hpp"
#include "platform/HttpSession.hpp"
#include "platform/TaskDelegate.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2etest {

namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps the pipe ends out of every child except for the copies dup2 makes on streams
// 0 to 2. A child that inherited the write end of its own input would never see that input end.
void makePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Never negative, because poll() takes a negative timeout as a wait without limit.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const Environment& environment) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // A spawned process inherits the signal mask of the thread that starts it. An empty mask makes
    // sure that signals such as SIGTERM reach the child even if they are blocked here.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> settings;
    for (const auto& [name, value] : environment)
        settings.push_back(name + "=" + value);
    // envp holds pointers into the strings of settings, so settings must be complete first:
    // growing the vector later could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& setting : settings)
        envp.push_back(setting.data());
    envp.push_back(nullptr);

    // Returns the error number itself instead of setting errno, hence strerror(started) below. A
    // name without a slash is looked up in PATH.
    const int started = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Only this side's ends stay open. If the write ends of the output pipes were still held here,
    // reading them would never come to an end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (started != 0) {
        pid_ = -1;
        throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(started));
    }
}

Child::~Child() {
    // After a wait the pid may belong to another process, so a reaped child must not be signalled.
    // The check for a positive pid matters too: kill() with -1 addresses every process the user
    // may signal.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) ::close(fd);
    }
}

void Child::write(const std::string& text) {
    std::size_t written = 0;
    // A pipe may accept only part of the text, so the loop goes on from where the last write
    // stopped.
    while (written < text.size()) {
        const auto count = ::write(in_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("could not write to the child");
        written += static_cast<std::size_t>(count);
    }
}

void Child::closeInput() {
    if (in_ >= 0) ::close(in_);
    // Makes a second call harmless and keeps the destructor from closing a number that may since
    // have been given to another file.
    in_ = -1;
}

void Child::signal(int number) {
    ::kill(pid_, number);
}

// Reads whatever is available within `limit`; false when both streams have ended.
bool Child::pump(std::chrono::milliseconds limit) {
    // poll() skips entries with a negative descriptor, so a stream that has ended keeps its slot
    // and index 0 always means standard output.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    // A timeout counts as "not ended yet", so callers have to watch the deadline themselves.
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
        // POLLHUP can come while data is still in the pipe. The stream is therefore closed only
        // when read() returns no more bytes, not on the hang-up itself.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[8192];
        const auto count = ::read(fds[i].fd, chunk, sizeof chunk);
        if (count > 0) {
            (i == 0 ? outBuffer_ : errBuffer_).append(chunk, static_cast<std::size_t>(count));
        } else {
            ::close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
        }
    }
    return true;
}

std::optional<std::string> Child::readLine(bool fromError, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto& buffer = fromError ? errBuffer_ : outBuffer_;
    while (true) {
        // The buffer is searched before the deadline and the end of the stream are checked, so
        // lines already collected are still handed out afterwards. With "a\nb" in it, the call
        // returns "a" and keeps "b", which wait() later delivers if no newline follows.
        const auto newline = buffer.find('\n');
        if (newline != std::string::npos) {
            auto line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            return line;
        }
        if (Clock::now() >= deadline || (fromError ? err_ : out_) < 0) return std::nullopt;
        if (!pump(std::min(remaining(deadline), std::chrono::milliseconds(100)))) return std::nullopt;
    }
}

Result Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Result result;
    // Output is read before the process is waited for: a child blocked on a full pipe could not
    // exit.
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline)
        pump(std::min(remaining(deadline), 100ms));
    // Both streams can end while the process still runs, so its exit is awaited separately, up to
    // the same deadline.
    while (!reaped_) {
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    while ((out_ >= 0 || err_ >= 0) && pump(100ms)) {
    }
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    result.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    // Holds only what readLine() hasn't taken already.
    result.out = std::move(outBuffer_);
    result.err = std::move(errBuffer_);
    return result;
}

Result run(const std::vector<std::string>& argv, const Environment& environment, const std::string& input,
           std::chrono::milliseconds limit) {
    Child child(argv, environment);
    if (!input.empty()) child.write(input);
    // Done even without input, so that a program reading until the end of its input doesn't wait
    // forever.
    child.closeInput();
    return child.wait(limit);
}

// ---- Corner -----------------------------------------------------------------------------------

Corner::Corner() {
    const auto& base = root();
    for (const char* dir : {"data", "state", "cache", "config", "tmp", "home"})
        std::filesystem::create_directories(base / dir);

    // Names that would tie a child to the user's session. Most get a value of the corner's own
    // below; DISPLAY, WAYLAND_DISPLAY, XDG_DATA_DIRS, BROWSER and DBUS_SESSION_BUS_ADDRESS stay
    // unset unless a test adds them.
    static const char* const dropped[] = {
        "DISPLAY",        "WAYLAND_DISPLAY", "ARVEX_BASE_URL",  "ZINTH_APP_GROUP",         "XDG_DATA_HOME",
        "XDG_STATE_HOME", "XDG_CACHE_HOME",  "XDG_CONFIG_HOME", "XDG_DATA_DIRS",           "TMPDIR",
        "HOME",           "BROWSER",         "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
    for (char** entry = environ; *entry; ++entry) {
        std::string setting = *entry;
        // Splits at the first equals sign only, as values may contain more: "A=b=c" becomes A with
        // "b=c".
        const auto equals = setting.find('=');
        if (equals == std::string::npos) continue;
        const auto name = setting.substr(0, equals);
        bool drop = false;
        for (const char* d : dropped)
            drop = drop || name == d;
        if (!drop) environment[name] = setting.substr(equals + 1);
    }
    environment["XDG_DATA_HOME"] = (base / "data").string();
    environment["XDG_STATE_HOME"] = (base / "state").string();
    environment["XDG_CACHE_HOME"] = (base / "cache").string();
    environment["XDG_CONFIG_HOME"] = (base / "config").string();
    environment["TMPDIR"] = (base / "tmp").string();
    environment["HOME"] = (base / "home").string();
    // Lock files of the programs go here: private, like a session's runtime folder.
    std::filesystem::create_directories(base / "run");
    std::filesystem::permissions(base / "run", std::filesystem::perms::owner_all);
    environment["XDG_RUNTIME_DIR"] = (base / "run").string();
    environment["ZINTH_APP_GROUP"] = "e2e-group";
    // Until a test puts another address here, requests to the base URL go to a loopback port
    // instead of a real service.
    environment["ARVEX_BASE_URL"] = closedPortURL();
}

std::filesystem::path Corner::groupFolder() const {
    // Read from the environment on each call, so the path follows a test that changes the group
    // there.
    return dataHome() / "zinth" / "groups" / environment.at("ZINTH_APP_GROUP");
}

Result Corner::zinth(const std::vector<std::string>& arguments, const std::string& input) const {
    std::vector<std::string> argv = {ZINTH_BIN};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, environment, input);
}

// ---- Simulator --------------------------------------------------------------------------------

Simulator::Simulator(const Corner& corner, const std::map<std::string, std::filesystem::path>& phones,
                     const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {ARVEX_SIM_BIN};
    for (const auto& [id, folder] : phones) {
        argv.push_back("--phone");
        argv.push_back(id + "=" + folder.string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, corner.environment);
    // The first line of output has to be the address, and its arrival also shows that the
    // simulator is up. On anything else, wait() ends the process and collects its error output for
    // the exception.
    auto line = child_->readLine(false, 30s);
    if (!line || line->rfind("http://", 0) != 0) {
        auto result = child_->wait(5s);
        throw std::runtime_error("arvex-sim did not start: " + result.err);
    }
    base_ = *line;
}

Simulator::~Simulator() {
    // A simulator that didn't handle SIGTERM would end with 128 + 15 = 143 and so count as failed.
    // The failure is recorded and not thrown, because an exception leaving a destructor ends the
    // whole test program.
    child_->signal(SIGTERM);
    const auto result = child_->wait(10s);
    // It stops cleanly on SIGTERM: anything else (a crash, a sanitizer's report, a hang) is a fault.
    if (result.timedOut || result.exitCode != 0)
        ADD_FAILURE() << "arvex-sim ended with status " << result.exitCode
                      << (result.timedOut ? " after it was killed for not stopping" : "") << ": " << result.err;
}

void Simulator::command(const std::string& line) {
    child_->write(line + "\n");
}

int Simulator::count(const std::string& target) {
    command("count " + target);
    const std::string prefix = "count " + target + " ";
    // Skips lines that aren't the answer. The space at the end of the prefix keeps a longer target
    // with the same beginning from matching: for "transfer", the line "count transfer 4" gives 4.
    // The 10 seconds apply to each line, not to the whole search.
    while (auto line = child_->readLine(false, 10s)) {
        if (line->rfind(prefix, 0) == 0) return std::stoi(line->substr(prefix.size()));
    }
    throw std::runtime_error("arvex-sim did not answer count " + target);
}

void makeSamplePhone(const Corner& corner, const std::filesystem::path& folder) {
    auto result = run({ARVEX_SIM_BIN, "--make-sample-phone", folder.string()}, corner.environment, "", 60s);
    if (result.exitCode != 0) throw std::runtime_error("could not make the sample phone: " + result.err);
}

std::string closedPortURL() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, which makes bind() choose a free one; getsockname() then writes
    // the chosen number back into address. listen() is never called on the socket.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

std::string signInRedirect(const std::string& loginURL) {
    // Refusing the redirect makes the session return the redirect response itself, whose Location
    // header is wanted here. Without such a header the result is an empty string.
    struct Stay : platform::TaskDelegate {
        bool shouldFollowRedirect(const platform::HttpResponse&, const platform::HttpRequest&) override {
            return false;
        }
    };
    platform::HttpSession browser(platform::CookieStore::makeInMemory());
    platform::HttpRequest request(loginURL);
    request.timeoutInterval = 30;
    const auto answer = browser.data(request, std::make_shared<Stay>());
    return answer.response.header("Location").value_or("");
}

nlohmann::json parse(const Result& result) {
    // The false turns off exceptions, so malformed output gives a discarded value and the check
    // below can report it along with the program's error output.
    auto value = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON: " << result.out << "\n" << result.err;
    return value;
}

} // namespace e2etest
