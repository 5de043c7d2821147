/*
 * Draws synthetic pictures, compresses them in memory with libjpeg and lays them out with some
 * text files as a phone's folder tree. makeSamplePhone() passes pixels from picture() through
 * encodeJPEG() and hands the bytes to writeFile(), which creates missing parent folders. Failures
 * inside libjpeg come back to encodeJPEG() by a long jump and leave it as an exception.
 */
#include "sample/SamplePhone.hpp"

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sample {

namespace {

// libjpeg reports errors through a callback that must not return; jump back to the caller.
struct ErrorManager {
    // This must stay the first member: libjpeg only knows a pointer to it, and onJPEGError() casts
    // that pointer back to the whole ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onJPEGError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Lives on the heap so that nothing libjpeg writes is lost to the long jump.
struct Encoder {
    jpeg_compress_struct info{};
    ErrorManager errors{};
    // libjpeg allocates this with malloc because it starts out null, and leaves it to the caller
    // to release, hence std::free in the destructor.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Set once jpeg_create_compress() has returned, so that the destructor doesn't destroy a
    // compressor that was never set up.
    bool created = false;
    ~Encoder() {
        if (created) jpeg_destroy_compress(&info);
        std::free(buffer);
    }
};

// A picture of index `seed`: a diagonal colour gradient with a bright disc, different per seed.
std::vector<unsigned char> picture(int width, int height, int seed) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    double hue = seed * 1.7;
    // The disc's place and size are fractions of the picture: seed 1 at 640x480 puts the centre at
    // (256, 216) with a radius of 105.6.
    double cx = width * (0.3 + 0.1 * (seed % 4)), cy = height * (0.4 + 0.05 * (seed % 3));
    double radius = std::min(width, height) * 0.22;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // t runs from 0 at the top left to nearly two pi at the bottom right, one full colour
            // wave; the channels are a third of a turn apart.
            double t = (static_cast<double>(x) / width + static_cast<double>(y) / height) * 3.14159;
            double r = 0.5 + 0.5 * std::sin(t + hue), g = 0.5 + 0.5 * std::sin(t + hue + 2.09),
                   b = 0.5 + 0.5 * std::sin(t + hue + 4.19);
            double d = std::hypot(x - cx, y - cy);
            if (d < radius) {
                double glow = 1.0 - d / radius;
                // Each step moves a channel part of the way to 1 and not beyond, so the bytes
                // below stay within 0 to 255. At the centre red and green reach 1, while a blue of
                // 0.5 only rises to 0.75.
                r += glow * (1 - r), g += glow * (1 - g), b += glow * 0.5 * (1 - b);
            }
            auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<unsigned char>(std::lround(r * 255));
            p[1] = static_cast<unsigned char>(std::lround(g * 255));
            p[2] = static_cast<unsigned char>(std::lround(b * 255));
        }
    }
    return rgb;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a late write error also shows in the check that
    // follows.
    out.close();
    if (!out)
        throw fs::filesystem_error("could not write the sample file", path, std::make_error_code(std::errc::io_error));
}

} // namespace

std::string encodeJPEG(int width, int height, const std::vector<unsigned char>& rgb, int quality) {
    // The exact size match keeps every row pointer taken below inside rgb.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3)
        throw std::invalid_argument("the pixels do not match the picture's size");
    auto encoder = std::make_unique<Encoder>();
    encoder->info.err = jpeg_std_error(&encoder->errors.base);
    // This has to follow jpeg_std_error(), which installs a default handler that exits the
    // process.
    encoder->errors.base.error_exit = onJPEGError;
    // setjmp returns 0 at first and 1 after the long jump. Throwing from here keeps the exception
    // out of libjpeg's C frames, and unwinding releases the encoder.
    if (setjmp(encoder->errors.jump))
        throw std::runtime_error(std::string("JPEG encoding failed: ") + encoder->errors.message);

    jpeg_create_compress(&encoder->info);
    encoder->created = true;
    jpeg_mem_dest(&encoder->info, &encoder->buffer, &encoder->size);
    encoder->info.image_width = static_cast<JDIMENSION>(width);
    encoder->info.image_height = static_cast<JDIMENSION>(height);
    encoder->info.input_components = 3;
    encoder->info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also set a quality, so
    // jpeg_set_quality() comes after.
    jpeg_set_defaults(&encoder->info);
    jpeg_set_quality(&encoder->info, quality, TRUE);
    jpeg_start_compress(&encoder->info, TRUE);
    while (encoder->info.next_scanline < encoder->info.image_height) {
        // libjpeg takes rows as non-const pointers but only reads them.
        auto* row = const_cast<unsigned char*>(&rgb[static_cast<std::size_t>(encoder->info.next_scanline) * width * 3]);
        jpeg_write_scanlines(&encoder->info, &row, 1);
    }
    // Finishing writes out the last data and settles buffer and size, so the copy is taken only
    // afterwards.
    jpeg_finish_compress(&encoder->info);
    return std::string(reinterpret_cast<const char*>(encoder->buffer), encoder->size);
}

std::string samplePhoto(int width, int height, int seed) {
    return encodeJPEG(width, height, picture(width, height, seed));
}

void makeSamplePhone(const fs::path& phone, const std::string& driveFolder) {
    auto drive = phone / driveFolder;
    writeFile(drive / "Inbox" / "Welcome.txt",
              "Files you drop into \"To Phone\" on the computer arrive here, in the phone's Inbox.\n");
    writeFile(drive / "Inbox" / "Notes" / "Shopping list.txt", "Apples\nBread\nCoffee\n");
    fs::create_directories(drive / ".camera");
    writeFile(drive / "Outbox" / "Report.txt",
              "Files the phone puts in its Outbox show up on the computer in \"From <phone name>\".\n");
    for (int i = 1; i <= 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        // The photo and its thumbnail share a seed, and the drawing scales with the size, so the
        // thumbnail shows the same picture.
        writeFile(drive / "Photos" / name, encodeJPEG(640, 480, picture(640, 480, i)));
        writeFile(drive / "Photos" / ".thumbs" / (std::string(name) + ".jpg"),
                  encodeJPEG(160, 120, picture(160, 120, i), 80));
    }
}

} // namespace sample
