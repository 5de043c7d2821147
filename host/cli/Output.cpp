/*
 * Sends each kind of message to standard output or standard error, choosing by the JSON flag and
 * by what the constructor learned about the two streams. The terminal checks run once, while the
 * JSON flag can still change through setJSON(), so it has to be set before the first message. A
 * Progress copies both facts when it is built and then keeps its own state under a mutex.
 */
#include "host/cli/Output.hpp"

#include "host/cli/Failure.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace zinth::cli {

Output::Output() : stdoutTerminal_(::isatty(STDOUT_FILENO) == 1), stderrTerminal_(::isatty(STDERR_FILENO) == 1) {}

void Output::result(const nlohmann::json& data, const std::function<void(std::ostream&)>& human) const {
    if (json_) {
        // Invalid UTF-8 in a name from the phone must not abort the output.
        std::cout << data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        human(std::cout);
        std::cout.flush();
    }
}

void Output::note(std::string_view text) const {
    if (json_) return;
    std::cerr << text << std::endl;
}

void Output::prompt(std::string_view text) const {
    std::cerr << text << std::endl;
}

void Output::warning(std::string_view text) const {
    if (json_) return;
    std::cerr << "zinth: warning: " << text << std::endl;
}

void Output::event(const nlohmann::json& object, std::string_view line) const {
    if (json_) {
        std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        std::cout << line << std::endl;
    }
}

void Output::drawStatus(std::string_view line) const {
    if (drawsStatus()) std::cerr << "\r\033[K" << line << std::flush;
}

void Output::clearStatus() const {
    if (drawsStatus()) std::cerr << "\r\033[K" << std::flush;
}

int Output::failure(const host::HostError& error) const {
    if (json_) {
        // The JSON report carries the same exit code that is returned, so a script sees one value
        // in both places.
        nlohmann::json report = {
            {"error",
             {{"kind", exitCodeName(error.exitCode)}, {"message", error.message}, {"exit_code", error.exitCode}}}};
        std::cerr << report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else {
        std::cerr << "zinth: " << error.message << std::endl;
    }
    return error.exitCode;
}

std::string Output::bytes(int64_t count) {
    if (count < 1000) return std::to_string(count) + " B";
    const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(count);
    int unit = -1;
    // Steps are decimal and stop at TB: 1530000 becomes 1530 kB, then 1.53 MB, printed as "1.5
    // MB", while 15300000 prints as "15 MB".
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

// ---- Progress ---------------------------------------------------------------------------------

Output::Progress::Progress(const Output& output, std::string label, int64_t total)
    : label_(std::move(label)), total_(total), visible_(output.stderrTerminal_ && !output.json_),
      started_(std::chrono::steady_clock::now()) {}

Output::Progress::~Progress() {
    std::lock_guard lock(mutex_);
    // Only a line that was really drawn is erased, so a short transfer leaves the terminal
    // untouched.
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
}

void Output::Progress::update(int64_t done, int64_t total) {
    if (!visible_) return;
    std::lock_guard lock(mutex_);
    // The new total is stored even when the time limits below skip the drawing, so the next drawn
    // line has it.
    if (total >= 0) total_ = total;
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < std::chrono::milliseconds(300)) return;
    if (drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    drawn_ = true;
    std::string line = "\r\033[K" + label_ + "  " + bytes(done);
    // An unknown or zero total shows the amount alone, which also keeps the division below from
    // dividing by zero.
    if (total_ > 0) {
        line += " of " + bytes(total_);
        line += "  (" + std::to_string(done * 100 / total_) + "%)";
    }
    std::cerr << line << std::flush;
}

} // namespace zinth::cli
