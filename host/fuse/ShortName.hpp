/*
 * The last byte says how the other fifteen are read: 0 to 15 is the length of text held in place,
 * 0xff means they start with a pointer and a 32-bit length. That block belongs to this object
 * alone, so copies allocate their own, while moves take the pointer over. take() and steal()
 * overwrite the bytes without freeing, so release() must come first wherever a name is already
 * held.
 */
#pragma once
// A file name in 16 bytes: up to 15 bytes in place (most names), a longer one in a block of its
// own. The mount keeps one per item, and one per child in its folder's table, where a
// std::string takes 32.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace zinth::fuse {

class ShortName {
  public:
    ShortName() noexcept { bytes_[last] = 0; }
    explicit ShortName(std::string_view text) { take(text); }
    ShortName(const ShortName& other) { take(other.view()); }
    ShortName(ShortName&& other) noexcept { steal(other); }
    ShortName& operator=(const ShortName& other) {
        // The copy is made before the old text goes, so a failed allocation leaves this name as it
        // was.
        if (this != &other) *this = ShortName(other);
        return *this;
    }
    ShortName& operator=(ShortName&& other) noexcept {
        if (this != &other) {
            release();
            steal(other);
        }
        return *this;
    }
    ShortName& operator=(std::string_view text) { return *this = ShortName(text); }
    ~ShortName() { release(); }

    // The text has no terminating zero, and the view ends with the next change to this object.
    std::string_view view() const noexcept {
        if (!large()) return {bytes_, static_cast<unsigned char>(bytes_[last])};
        char* data;
        std::uint32_t size;
        std::memcpy(&data, bytes_, sizeof data);
        std::memcpy(&size, bytes_ + sizeof data, sizeof size);
        return {data, size};
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }

  private:
    static constexpr std::size_t last = 15;
    static constexpr unsigned char largeTag = 0xff;

    bool large() const noexcept { return static_cast<unsigned char>(bytes_[last]) == largeTag; }
    void take(std::string_view text) {
        // A 15-byte name fits, with 15 in the last byte; one of 16 bytes gets a block.
        if (text.size() < last + 1) {
            if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
            bytes_[last] = static_cast<char>(text.size());
            return;
        }
        char* data = new char[text.size()];
        std::memcpy(data, text.data(), text.size());
        const auto size = static_cast<std::uint32_t>(text.size());
        std::memcpy(bytes_, &data, sizeof data);
        std::memcpy(bytes_ + sizeof data, &size, sizeof size);
        bytes_[last] = static_cast<char>(largeTag);
    }
    void steal(ShortName& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        // Now empty and in place, so its destructor frees nothing.
        other.bytes_[last] = 0;
    }
    void release() noexcept {
        if (!large()) return;
        char* data;
        std::memcpy(&data, bytes_, sizeof data);
        delete[] data;
        bytes_[last] = 0;
    }

    alignas(8) char bytes_[16];
};

} // namespace zinth::fuse
