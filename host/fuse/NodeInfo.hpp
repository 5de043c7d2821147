#pragma once
// What the mount tells the kernel about one inode: a plain value, copied out of the metadata
// cache so nobody holds its lock while answering.

#include <chrono>
#include <cstdint>
#include <string>

namespace zinth::fuse {

struct NodeInfo {
    uint64_t ino = 0;
    bool folder = true;
    bool writable = false; // the item lets things be added (folders) or changed (files)
    int64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    std::string contentVersion;

    // 0755/0644 where the item may change, else 0555/0444.
    unsigned mode() const {
        if (folder) return writable ? 0755u : 0555u;
        return writable ? 0644u : 0444u;
    }
};

struct DirEntry {
    std::string name;
    NodeInfo node;
};

} // namespace zinth::fuse
