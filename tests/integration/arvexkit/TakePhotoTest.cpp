// Photo capture against the relay simulator. The test plays the phone's app: it watches the
// phone's camera folder for the request and writes the photo or error file itself, at the
// moment each case needs.

#include "DeviceFixture.hpp"

#include "platform/CancellationError.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <optional>
#include <regex>

namespace arvexkittest {
namespace {

using arvex::Router;
using arvex::RouterError;
using nlohmann::json;

const std::string noOneTookIt =
    "No one took the photo. Someone holding the phone taps the Arvex notice, then presses the shutter.";
const std::string defaultRefusal = "The phone didn’t take the photo.";

// How a capture ended.
struct Outcome {
    std::optional<std::string> photo; // the returned file's bytes
    std::optional<RouterError> error;
    // outcomeOf sets exactly one of photo, error and cancelled; an exception of another type goes
    // on to the test.
    bool cancelled = false;
    bool returnedFileExisted = false;
};

class PhotoCapture : public DeviceSim {
  protected:
    void SetUp() override {
        DeviceSim::SetUp();
        // The test is the person holding the phone.
        sim.setCamera("pixel", arvexsim::Camera{.mode = arvexsim::CameraMode::silent});
    }

    // "/shots" → the phone's <disk>/shots/.camera
    fs::path cameraOf(const std::string& folder) const {
        // relative_path drops the leading slash. Joined as it is, an absolute "/shots" would
        // replace the phone's directory instead of extending it.
        return phone() / fs::path(folder).relative_path() / ".camera";
    }

    // Waits for this folder's request and returns the capture id in it.
    std::string awaitRequest(const std::string& folder) const {
        const auto request = cameraOf(folder) / "request";
        std::string id;
        // A request that exists but is still empty counts as not there yet. The result of
        // eventually is dropped because the id says the same: empty after the 5 s limit means that
        // no request came, and callers test for that.
        eventually([&] {
            id = fs::exists(request) ? readFile(request) : "";
            return !id.empty();
        });
        return id;
    }

    platform::Task<fs::path> capture(const std::string& folder, std::chrono::duration<double> timeout,
                                     const std::string& node = "pixel") {
        return platform::Task<fs::path>(
            [this, node, folder, timeout] { return router->takePhoto(node, folder, timeout); });
    }

    static Outcome outcomeOf(platform::Task<fs::path>& task) {
        Outcome outcome;
        try {
            const auto file = task.value();
            // Existence is noted before the file is read and removed. Removing it falls to the
            // test, as takePhoto hands over a file that outlives the call.
            outcome.returnedFileExisted = fs::exists(file);
            outcome.photo = readFile(file);
            fs::remove(file);
        } catch (const RouterError& error) {
            outcome.error = error;
        } catch (const platform::CancellationError&) {
            outcome.cancelled = true;
        }
        return outcome;
    }
};

// Each row's phone function leaves files in that row's own folder, and the row says which bytes or
// which refusal must come back. The row index, counted from 0, ties it together: row 2 uses
// "/case-2", captures[2], ids[2] and outcomes[2].
TEST_F(PhotoCapture, WhatThePhoneLeavesDecidesTheOutcome) {
    using Act =
        std::function<void(PhotoCapture&, const fs::path& camera, const std::string& id, const std::string& folder)>;
    const struct Case {
        const char* name;
        Act phone;
        std::optional<std::string> photo;   // expected photo bytes
        std::optional<std::string> refusal; // expected refusal message
        // One read is enough when the bytes start with FF D8 and end with FF D9. Otherwise a
        // second read is expected, so those rows say 2.
        std::size_t photoReads = 1;         // how often the photo is fetched
    } cases[] = {
        {"photo",
         [](PhotoCapture&, const fs::path& camera, const std::string& id, const std::string&) {
             writeFile(camera / (id + ".jpg"), "\xff\xd8 photo one \xff\xd9");
         },
         "\xff\xd8 photo one \xff\xd9", std::nullopt},
        {"reason with a line end",
         [](PhotoCapture&, const fs::path& camera, const std::string& id, const std::string&) {
             // The line end must be trimmed: the refusal carries "Camera busy" alone.
             writeFile(camera / (id + ".err"), "Camera busy\n");
         },
         std::nullopt, "Camera busy"},
        {"only white space",
         [](PhotoCapture&, const fs::path& camera, const std::string& id, const std::string&) {
             writeFile(camera / (id + ".err"), " \n\t \r\n");
         },
         std::nullopt, defaultRefusal},
        {"reason not UTF-8",
         [](PhotoCapture&, const fs::path& camera, const std::string& id, const std::string&) {
             // FF can't occur in UTF-8, so the whole text is discarded, including the readable "
             // busy".
             writeFile(camera / (id + ".err"), "\xff\xfe busy");
         },
         std::nullopt, defaultRefusal},
        {"photo and error file: the photo wins",
         [](PhotoCapture&, const fs::path& camera, const std::string& id, const std::string&) {
             // The error file is written first, so the photo does not win merely by being there
             // earlier.
             writeFile(camera / (id + ".err"), "Camera busy");
             writeFile(camera / (id + ".jpg"), "\xff\xd8 photo two \xff\xd9");
         },
         "\xff\xd8 photo two \xff\xd9", std::nullopt},
        {"photo still empty at the first look",
         [](PhotoCapture& test, const fs::path& camera, const std::string& id, const std::string& folder) {
             // Only a listing can show that the photo is empty, as the photo is to be read once
             // and only when it has bytes. So the phone waits for a listing before it fills the
             // file.
             writeFile(camera / (id + ".jpg"), "");
             const auto cameraPath = folder + "/.camera";
             eventually([&] { return !test.callsAt("fs_list", cameraPath).empty(); });
             std::this_thread::sleep_for(300ms); // let that listing see the empty file
             writeFile(camera / (id + ".jpg"), "\xff\xd8 photo three \xff\xd9");
         },
         "\xff\xd8 photo three \xff\xd9", std::nullopt},
        {"photo half written at the first look",
         [](PhotoCapture& test, const fs::path& camera, const std::string& id, const std::string& folder) {
             const auto photo = folder + "/.camera/" + id + ".jpg";
             writeFile(camera / (id + ".jpg"), "\xff\xd8 first half");
             // The first read must get the half, which starts with FF D8 but lacks FF D9. The full
             // bytes go in after that read, and a second one fetches them: 2 in all.
             eventually([&] { return !test.callsAt("fs_read", photo).empty(); });
             std::this_thread::sleep_for(300ms); // let that read take the half
             writeFile(camera / (id + ".jpg"), "\xff\xd8 first half, second half \xff\xd9");
         },
         "\xff\xd8 first half, second half \xff\xd9", std::nullopt, 2},
        {"whole photo with bytes after its end marker",
         [](PhotoCapture&, const fs::path& camera, const std::string& id, const std::string&) {
             // This photo is complete but doesn't end in FF D9, so the first read cannot settle
             // it. The second read brings the same bytes, and the capture ends with them, trailer
             // included.
             writeFile(camera / (id + ".jpg"), "\xff\xd8 photo \xff\xd9 trailer");
         },
         "\xff\xd8 photo \xff\xd9 trailer", std::nullopt, 2},
    };

    // Each case has its own folder; all run at once, as captures may.
    const std::size_t count = std::size(cases);
    std::vector<platform::Task<fs::path>> captures;
    std::vector<std::thread> phones;
    // Sized up front: each thread writes just its own element, so the vector needs no lock and
    // never moves while they run.
    std::vector<std::string> ids(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto folder = "/case-" + std::to_string(i);
        fs::create_directories(cameraOf(folder));
        captures.push_back(capture(folder, 30s));
        // i and folder are copied since they change or end with the loop's round; the things taken
        // by reference outlive the threads, which are joined below.
        phones.emplace_back([&, i, folder] {
            ids[i] = awaitRequest(folder);
            if (!ids[i].empty()) cases[i].phone(*this, cameraOf(folder), ids[i], folder);
        });
    }
    std::vector<Outcome> outcomes;
    for (auto& c : captures)
        outcomes.push_back(outcomeOf(c));
    // ids may be read only after these joins. They also have to come before the first ASSERT,
    // because returning with a joinable thread would end the process.
    for (auto& p : phones)
        p.join();
    // Files are deleted on the phone after takePhoto has returned, so the checks on them must wait
    // for the clean-ups.
    ASSERT_TRUE(Router::waitForCaptureCleanUps(10s));

    for (std::size_t i = 0; i < count; ++i) {
        const auto& c = cases[i];
        const auto& outcome = outcomes[i];
        const auto folder = "/case-" + std::to_string(i);
        const auto camera = cameraOf(folder);
        const auto& id = ids[i];
        SCOPED_TRACE(c.name);

        // The request: a fresh id of 16 lower-case hex digits, the file's whole content.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        const auto writes = callsAt("fs_write", folder + "/.camera/request");
        // ASSERT, since writes[0] is read next. One write with done set means that the id arrived
        // whole in a single chunk.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].arguments, (json{{"node", "pixel"},
                                             {"path", folder + "/.camera/request"},
                                             {"encoding", "utf8"},
                                             {"chunk", id},
                                             {"done", true}}));

        if (c.photo) {
            EXPECT_FALSE(outcome.error) << outcome.error->message;
            EXPECT_TRUE(outcome.returnedFileExisted);
            EXPECT_EQ(outcome.photo, c.photo);
            // The photo goes from the phone in the background; the request stays.
            EXPECT_FALSE(fs::exists(camera / (id + ".jpg")));
            EXPECT_EQ(readFile(camera / "request"), id);
            EXPECT_TRUE(callsAt("fs_delete", folder + "/.camera/request").empty());
            // Only the photo was fetched, and only once it had bytes.
            EXPECT_EQ(callsAt("fs_read", folder + "/.camera/" + id + ".jpg").size(), c.photoReads);
            // In row 4 an error file does exist; with a photo present it must not even be fetched.
            EXPECT_TRUE(callsAt("fs_read", folder + "/.camera/" + id + ".err").empty());
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(*outcome.error, RouterError(RouterError::Kind::refused, "camera_refused", *c.refusal));
            // The error file and this capture's request both go.
            EXPECT_FALSE(fs::exists(camera / (id + ".err")));
            EXPECT_FALSE(fs::exists(camera / "request"));
        }
    }
    // 4 and 5 are positions in the table, so a row inserted above them shifts both. Row 5 needs at
    // least two listings: one that saw the empty photo and one that saw its bytes.
    EXPECT_TRUE(fs::exists(cameraOf("/case-4") / (ids[4] + ".err"))); // not this capture's to tidy
    EXPECT_GE(callsAt("fs_list", "/case-5/.camera").size(), 2u);
}

TEST_F(PhotoCapture, ATimeoutTidiesOnlyItsOwnRequest) {
    const std::string newer = "0123456789abcdef";
    fs::create_directories(cameraOf("/mine"));
    fs::create_directories(cameraOf("/overtaken"));
    auto mine = capture("/mine", 500ms);
    auto overtaken = capture("/overtaken", 500ms);
    std::thread newerCapture([&] {
        // Overwriting the request with another id acts as a later capture in the same folder. It
        // has to happen within the 500 ms limit, before the clean-up reads the file.
        if (!awaitRequest("/overtaken").empty()) writeFile(cameraOf("/overtaken") / "request", newer);
    });
    const auto mineOutcome = outcomeOf(mine);
    const auto overtakenOutcome = outcomeOf(overtaken);
    newerCapture.join();

    const RouterError timedOut(RouterError::Kind::timedOut, "camera_timeout", noOneTookIt);
    for (const auto* outcome : {&mineOutcome, &overtakenOutcome}) {
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(*outcome->error, timedOut);
    }
    // A limit under the first wait ends before anything is listed.
    EXPECT_TRUE(sim.toolCalls("fs_list").empty());

    ASSERT_TRUE(Router::waitForCaptureCleanUps(10s));
    EXPECT_FALSE(fs::exists(cameraOf("/mine") / "request"));
    // The clean-up read the overtaken request, saw another id, and left it alone.
    EXPECT_EQ(callsAt("fs_read", "/overtaken/.camera/request").size(), 1u);
    EXPECT_EQ(readFile(cameraOf("/overtaken") / "request"), newer);
    EXPECT_TRUE(callsAt("fs_delete", "/overtaken/.camera/request").empty());
    EXPECT_EQ(callsAt("fs_delete", "/mine/.camera/request").size(), 1u);
}

TEST_F(PhotoCapture, AFailedListingEndsTheCapture) {
    arvexsim::Fault refusal;
    refusal.status = 500;
    refusal.body = R"({"error": {"code": "io_error", "message": "The phone couldn’t read its camera folder."}})";
    refusal.path = "/shots/.camera";
    sim.injectFault("fs_list", refusal);
    fs::create_directories(cameraOf("/shots"));

    auto task = capture("/shots", 30s);
    const auto outcome = outcomeOf(task);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, RouterError(RouterError::Kind::refused, "io_error",
                                          "The phone couldn’t read its camera folder.", std::nullopt, 500));
    // A second listing would mean a retry; the first failure is final, well before the 30 s limit.
    // The request had reached the phone by then, so it still has to be cleaned up.
    EXPECT_EQ(callsAt("fs_list", "/shots/.camera").size(), 1u);
    ASSERT_TRUE(Router::waitForCaptureCleanUps(10s));
    EXPECT_FALSE(fs::exists(cameraOf("/shots") / "request"));
}

TEST_F(PhotoCapture, AFailedRequestLeavesNothingToTidy) {
    fs::create_directories(cameraOf("/shots"));
    arvexsim::Fault refusal;
    refusal.status = 403;
    refusal.body = R"({"error": {"code": "forbidden", "message": "The phone doesn’t allow writing there."}})";
    sim.injectFault("fs_write", refusal);
    auto task = capture("/shots", 30s);
    const auto outcome = outcomeOf(task);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, RouterError(RouterError::Kind::refused, "forbidden",
                                          "The phone doesn’t allow writing there.", std::nullopt, 403));
    // Waiting matters although no clean-up is expected: one started by mistake would otherwise
    // make its calls after the checks.
    ASSERT_TRUE(Router::waitForCaptureCleanUps(10s));
    for (const char* tool : {"fs_list", "fs_read", "fs_delete"})
        EXPECT_TRUE(sim.toolCalls(tool).empty()) << tool;
}

TEST_F(PhotoCapture, CancellingTheCallerTidiesUp) {
    // Cancelled during the first wait, and the moment the request lands on the phone (maybe
    // before its answer is in): either way the request is on the phone and must go.
    const struct {
        const char* folder;
        // 300 ms still falls within the first wait, so neither case gets as far as a listing,
        // which the last check confirms. 0 ms cancels as soon as the request file can be read.
        std::chrono::milliseconds after;
    } cases[] = {{"/during-wait", 300ms}, {"/as-it-lands", 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directories(cameraOf(c.folder));
        auto task = capture(c.folder, 30s);
        // Cancelling before the request is on the phone would leave nothing to tidy and prove
        // nothing, so the test waits for it first.
        ASSERT_FALSE(awaitRequest(c.folder).empty());
        std::this_thread::sleep_for(c.after);
        task.cancel();
        const auto outcome = outcomeOf(task);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_FALSE(outcome.error);
        // The clean-up is not the caller's: it runs on although the caller was cancelled.
        ASSERT_TRUE(Router::waitForCaptureCleanUps(10s));
        EXPECT_FALSE(fs::exists(cameraOf(c.folder) / "request"));
    }
    EXPECT_TRUE(sim.toolCalls("fs_list").empty());
}

TEST_F(PhotoCapture, ThePhonesOwnCameraAnswers) {
    fs::create_directories(phone() / "Zinth" / ".camera");
    fs::create_directories(scratch.path() / "second" / "Zinth" / ".camera");
    sim.addPhone("second", scratch.path() / "second");
    // Replaces the silent camera from SetUp with one that answers by itself.
    sim.setCamera("pixel", arvexsim::Camera{});
    sim.setCamera("second", arvexsim::Camera{.mode = arvexsim::CameraMode::error, .error = "Camera busy\n"});

    // Same folder, different phones: each capture must get the answer of its own node, and each
    // camera must see one request.
    auto photo = capture("/Zinth", 30s, "pixel");
    auto refused = capture("/Zinth", 30s, "second");
    const auto photoOutcome = outcomeOf(photo);
    const auto refusedOutcome = outcomeOf(refused);

    ASSERT_TRUE(photoOutcome.photo) << (photoOutcome.error ? photoOutcome.error->message : "");
    EXPECT_TRUE(photoOutcome.photo->starts_with("\xff\xd8")) << "not a JPEG";
    EXPECT_TRUE(photoOutcome.photo->ends_with("\xff\xd9")) << "not a whole JPEG";
    ASSERT_TRUE(refusedOutcome.error);
    EXPECT_EQ(*refusedOutcome.error, RouterError(RouterError::Kind::refused, "camera_refused", "Camera busy"));
    EXPECT_EQ(sim.cameraRequests("pixel").size(), 1u);
    EXPECT_EQ(sim.cameraRequests("second").size(), 1u);
}

} // namespace
} // namespace arvexkittest
