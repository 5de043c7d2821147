// The phones' cameras. A capture request is a file ".camera/request" holding a capture id; the
// camera answers each id once, after its delay, beside the request: a photo written the way a
// phone's writer does it (an empty file first, then growing in pieces), an error file, or
// nothing. The work runs on the simulator's camera thread, which stops with the simulator.

#include "sample/SamplePhone.hpp"
#include "sim/SimulatorImpl.hpp"

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace fs = std::filesystem;

namespace arvexsim {

namespace {

constexpr std::size_t longestID = 64;

// The id becomes a file name: only plain names, so it cannot lead out of the camera folder.
bool isCaptureID(const std::string& id) {
    return !id.empty() && id.size() <= longestID &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string readRequest(const fs::path& file) {
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return {};
    char buffer[longestID + 64];
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Appends to (or with `create`, starts) a file; false when it is gone or cannot be written.
bool writeTo(const fs::path& file, std::string_view bytes, bool create) {
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : O_APPEND);
    platform::FileDescriptor fd(::open(file.c_str(), flags, 0644));
    if (!fd) return false;
    bool ok = ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return fd.closeReportingFailure() && ok;
}

} // namespace

void Simulator::Impl::noticeCameraRequest(const std::string& phone, const fs::path& requestFile) {
    auto id = readRequest(requestFile);
    if (!isCaptureID(id)) return;
    auto folder = requestFile.parent_path();
    Camera camera;
    {
        std::lock_guard lock(mutex);
        if (!answeredRequests.insert(folder.string() + "\n" + id).second) return;
        captures[phone].push_back(id);
        if (auto it = cameras.find(phone); it != cameras.end()) camera = it->second;
    }
    auto at = Scheduler::Clock::now() + camera.delay;
    switch (camera.mode) {
    case CameraMode::silent:
        return;
    case CameraMode::error:
        cameraWork.schedule(at, [folder, id, text = camera.error] {
            // Whole or not at all: the reason is written beside and renamed into place.
            auto hidden = folder / ("." + id + ".err.part");
            if (writeTo(hidden, text, true)) ::rename(hidden.c_str(), (folder / (id + ".err")).c_str());
        });
        return;
    case CameraMode::photo:
        break;
    }
    auto steps = std::max(1, camera.steps);
    auto interval = camera.stepInterval;
    auto seed = static_cast<int>(std::hash<std::string>{}(id) % 1000);
    cameraWork.schedule(at, [this, folder, id, steps, interval, seed, width = camera.width, height = camera.height] {
        auto file = folder / (id + ".jpg");
        std::string bytes;
        try {
            bytes = sample::samplePhoto(std::max(1, width), std::max(1, height), seed);
        } catch (const std::exception&) {
            return;
        }
        if (!writeTo(file, {}, true)) return;
        // Each piece follows the one before after `interval`; a photo deleted meanwhile ends it.
        auto piece = std::make_shared<std::function<void(int)>>();
        *piece = [this, file, bytes = std::move(bytes), steps, interval, piece = std::weak_ptr(piece)](int k) {
            auto from = bytes.size() * static_cast<std::size_t>(k - 1) / static_cast<std::size_t>(steps);
            auto to = bytes.size() * static_cast<std::size_t>(k) / static_cast<std::size_t>(steps);
            if (!writeTo(file, std::string_view(bytes).substr(from, to - from), false) || k == steps) return;
            if (auto next = piece.lock())
                cameraWork.schedule(Scheduler::Clock::now() + interval, [next, k] { (*next)(k + 1); });
        };
        cameraWork.schedule(Scheduler::Clock::now() + interval, [piece] { (*piece)(1); });
    });
}

void Simulator::setCamera(const std::string& phone, Camera camera) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->phones.count(phone)) throw std::invalid_argument("no phone with the id " + phone);
    impl_->cameras[phone] = std::move(camera);
}

std::vector<std::string> Simulator::cameraRequests(const std::string& phone) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->captures.find(phone);
    return it == impl_->captures.end() ? std::vector<std::string>{} : it->second;
}

} // namespace arvexsim
