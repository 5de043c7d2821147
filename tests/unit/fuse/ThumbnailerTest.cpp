// The thumbnail cache's files from the phone's images: sizes that keep the picture's shape and
// never grow it, the keys a reader checks, and nothing at all for what isn't an image.

#include "host/fuse/Thumbnailer.hpp"

#include "tests/support/Scratch.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using zinth::fuse::Thumbnailer;

// A JPEG of the given size, as a phone would send it.
std::string jpeg(int width, int height) {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(picture, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "jpeg", nullptr, nullptr);
    g_object_unref(picture);
    if (!saved) throw std::runtime_error("gdk-pixbuf couldn't write a JPEG");
    std::string bytes(buffer, size);
    g_free(buffer);
    return bytes;
}

struct Read {
    int width = 0, height = 0;
    std::string uri, mtime;
};

std::optional<Read> readPNG(const fs::path& file) {
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!picture) return std::nullopt;
    Read read{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture), "", ""};
    if (const char* uri = gdk_pixbuf_get_option(picture, "tEXt::Thumb::URI")) read.uri = uri;
    if (const char* mtime = gdk_pixbuf_get_option(picture, "tEXt::Thumb::MTime")) read.mtime = mtime;
    g_object_unref(picture);
    return read;
}

TEST(Thumbnailer, ScalesToTheCacheSizesKeepingTheShapeAndNeverEnlarging) {
    struct Case {
        int width, height;
        int normalWidth, normalHeight, largeWidth, largeHeight;
    };
    const std::vector<Case> cases = {
        {1000, 500, 128, 64, 256, 128}, // wide, larger than both sizes
        {300, 900, 43, 128, 85, 256},   // tall
        {160, 120, 128, 96, 160, 120},  // between the sizes: large keeps its own size
        {100, 80, 100, 80, 100, 80},    // smaller than both
        {4000, 1, 128, 1, 256, 1},      // a line stays at least one pixel high
    };
    for (const auto& c : cases) {
        testsupport::ScratchFolder folder;
        const std::string uri = "file:///mnt/Phones/Pixel/Recent%20Photos/IMG.jpg";
        ASSERT_TRUE(Thumbnailer::write(folder.path(), jpeg(c.width, c.height), uri, 1700000000))
            << c.width << "x" << c.height;
        const auto name = Thumbnailer::fileNameFor(uri);
        const auto normal = readPNG(folder.path() / "normal" / name);
        const auto large = readPNG(folder.path() / "large" / name);
        ASSERT_TRUE(normal && large) << c.width << "x" << c.height;
        EXPECT_EQ(std::pair(normal->width, normal->height), std::pair(c.normalWidth, c.normalHeight))
            << c.width << "x" << c.height;
        EXPECT_EQ(std::pair(large->width, large->height), std::pair(c.largeWidth, c.largeHeight))
            << c.width << "x" << c.height;
        for (const auto& read : {*normal, *large}) {
            EXPECT_EQ(read.uri, uri);
            EXPECT_EQ(read.mtime, "1700000000");
        }
        EXPECT_TRUE(Thumbnailer::cached(folder.path(), uri, 1700000000));
        EXPECT_FALSE(Thumbnailer::cached(folder.path(), uri, 1700000001));
        struct stat info {};
        ASSERT_EQ(::stat((folder.path() / "normal" / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((folder.path() / "large").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

TEST(Thumbnailer, WhatIsNotAnImageWritesNothing) {
    const auto whole = jpeg(64, 48);
    for (const std::string& bytes : {std::string(), std::string("not an image"), whole.substr(0, 40)}) {
        testsupport::ScratchFolder folder;
        EXPECT_FALSE(Thumbnailer::write(folder.path(), bytes, "file:///x.jpg", 1)) << bytes.size();
        EXPECT_FALSE(fs::exists(folder.path() / "normal"));
        EXPECT_FALSE(fs::exists(folder.path() / "large"));
    }
}

TEST(Thumbnailer, NamesAreTheDigestOfTheAddressAsFileManagersEscapeIt) {
    // The reference digests of these addresses, as any MD5 tool gives them.
    EXPECT_EQ(Thumbnailer::fileNameFor("file:///home/jens/photos/me.png"), "c6ee772d9e49320e97ec29a7eb5b1697.png");
    EXPECT_EQ(Thumbnailer::uriFor("/mnt/Phones/Pixel (2)/Recent Photos/100%.jpg"),
              "file:///mnt/Phones/Pixel%20(2)/Recent%20Photos/100%25.jpg");
}

} // namespace
