// A phone's camera answers a request file in its .camera folder with a photo, an error file,
// or nothing, as set.

#include "SimFixture.hpp"

#include <thread>

namespace simtest {
namespace {

using namespace std::chrono_literals;

// Adds the Zinth folder to the fixture's phone and wraps the camera folder in it. Requests and
// listings go through the file tools as a client's would, while folder() gives the tests the same
// place on disk.
class Camera : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        fs::create_directories(phone() / "Zinth");
    }

    void request(const std::string& id) {
        auto reply = call("fs_write", {{"node", "pixel"},
                                       {"path", "Zinth/.camera/request"},
                                       {"encoding", "utf8"},
                                       {"chunk", id},
                                       {"done", true}});
        // A failed ASSERT returns from this helper alone, so the calling test carries on after it.
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // name -> size of the camera folder's entries, as a client sees them.
    std::map<std::string, std::int64_t> listing() {
        auto reply = call("fs_list", {{"node", "pixel"}, {"path", "Zinth/.camera"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::map<std::string, std::int64_t> out;
        // An entry without a size is recorded as -1, which keeps it apart from an empty file's 0.
        for (const auto& entry : reply.body["entries"])
            out[entry["name"]] = entry.value("size", -1);
        return out;
    }

    fs::path folder() const { return phone() / "Zinth" / ".camera"; }
};

TEST_F(Camera, PhotoGrowsFromNothingToAWholeJPEG) {
    // Steps 150 ms apart are far longer than the 10 ms pause in the polling loop, so the
    // intermediate sizes can be observed.
    arvexsim::Camera camera;
    camera.delay = 50ms;
    camera.steps = 4;
    camera.stepInterval = 150ms;
    sim.setCamera("pixel", camera);
    const std::string id = "0123456789abcdef";
    request(id);
    EXPECT_EQ(readFile(folder() / "request"), id);

    std::vector<std::int64_t> sizes; // each size the photo was seen at
    auto photo = folder() / (id + ".jpg");
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        auto entries = listing();
        // Records a size only when it differs from the last one. The empty() test must come first,
        // as back() is not allowed on an empty vector.
        if (auto it = entries.find(id + ".jpg"); it != entries.end() && (sizes.empty() || sizes.back() != it->second))
            sizes.push_back(it->second);
        auto bytes = readFile(photo);
        // Stops when the file has its end marker and the last listed size matches it. The listing
        // is taken before the read, so it may lag one step behind, and another round is then
        // needed.
        if (bytes.size() > 2 && bytes.ends_with("\xFF\xD9") && !sizes.empty() &&
            sizes.back() == static_cast<std::int64_t>(bytes.size()))
            break;
        std::this_thread::sleep_for(10ms);
    }
    auto bytes = readFile(photo);
    ASSERT_TRUE(bytes.starts_with("\xFF\xD8") && bytes.ends_with("\xFF\xD9")) << "no whole JPEG";
    ASSERT_GE(sizes.size(), 3u) << "the photo did not grow in steps";
    // Neighbouring sizes always differ, so being sorted means that each step made the photo
    // larger.
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    EXPECT_EQ(sizes.back(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(sim.cameraRequests("pixel"), std::vector<std::string>{id});

    // The same capture id is answered once; deleting the photo doesn't bring it back.
    fs::remove(photo);
    request(id);
    // Well beyond the 50 ms delay after which a new capture would start to appear.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(photo));
}

TEST_F(Camera, ErrorFileSilenceAndUnsafeIDs) {
    struct Case {
        const char* name;
        arvexsim::CameraMode mode;
        std::string id;
        bool throughListing;                          // the request is put on the disk directly and seen by a listing
        std::map<std::string, std::int64_t> expected; // the camera folder's entries in the end
        bool received;
    };
    // The expected sizes are text lengths: 16 for the normal ids, 12 for "Camera busy" with its
    // line break, and 12 for "../../escape".
    const Case cases[] = {
        {"error",
         arvexsim::CameraMode::error,
         "aaaa000000000001",
         true,
         {{"request", 16}, {"aaaa000000000001.err", 12}},
         true},
        {"silent", arvexsim::CameraMode::silent, "aaaa000000000002", false, {{"request", 16}}, true},
        {"id leading out", arvexsim::CameraMode::photo, "../../escape", false, {{"request", 12}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arvexsim::Camera camera;
        camera.mode = c.mode;
        camera.delay = 20ms;
        camera.error = "Camera busy\n";
        sim.setCamera("pixel", camera);
        // Clears what the previous case left, as the whole folder is compared below.
        fs::remove_all(folder());
        // The list of received requests is not reset between cases, so the check is on its growth.
        auto before = sim.cameraRequests("pixel").size();
        if (c.throughListing) {
            // No tool call announces this file, so the simulator has to notice it when the loop
            // below lists the folder.
            writeFile(folder() / "request", c.id);
        } else {
            request(c.id);
        }
        std::map<std::string, std::int64_t> entries;
        // Polls up to 50 times, 20 ms apart, and leaves early once the folder matches. The result
        // is judged by a fresh listing after the further pause.
        for (int i = 0; i < 50 && (entries = listing()) != c.expected; ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms); // time for anything else to appear
        EXPECT_EQ(listing(), c.expected);
        // A silent camera still records the request it ignores, whereas an id that leads out is
        // not recorded at all.
        EXPECT_EQ(sim.cameraRequests("pixel").size(), before + (c.received ? 1 : 0));
        if (c.mode == arvexsim::CameraMode::error) {
            EXPECT_EQ(readFile(folder() / (c.id + ".err")), "Camera busy\n");
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "escape.jpg"));
    // From Zinth/.camera, "../../escape" climbs two levels and would put its photo here.
    EXPECT_FALSE(fs::exists(phone() / "escape.jpg"));
}

} // namespace
} // namespace simtest
