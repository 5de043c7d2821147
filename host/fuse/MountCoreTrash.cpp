// The trash's side of MountCore: files move out to this computer and come back, through the
// extension's delete and create like any other change.

#include "host/fuse/MountCore.hpp"

#include "host/common/TemplateItem.hpp"

#include "fileprovider/Options.hpp"

#include <cerrno>

namespace zinth::fuse {

void MountCore::takeOut(uint64_t parent, const std::string& name, uint64_t limit, Keep keep, Done done) {
    if (!writableFolder(parent)) return done(EROFS);
    lookup(parent, name, [=, this](const NodeInfo& node, int error) {
        if (error) return done(error);
        if (node.folder || node.size < 0 || static_cast<uint64_t>(node.size) > limit) return done(EXDEV);
        pool_.submit(CallPool::Lane::content, [=, this](std::stop_token stop) {
            const auto place = metadata_.place(node.ino);
            const auto child = metadata_.child(node.ino);
            if (!place || !child) return done(ENOENT);
            try {
                // The newest bytes: a staged copy's where there is one.
                auto bytes = bytesOf(node.ino, stop);
                if (const int kept = keep(bytes.path())) return done(kept);
                // Before the phone is asked, so an upload ending meanwhile cannot bring it back.
                writeBack_.removed(node.ino);
                if (!child->local) extension(place->drive).deleteItem(place->identifier, stop);
                succeeded();
            } catch (...) {
                return done(errnoFor(std::current_exception(), "Moving " + name + " to the trash"));
            }
            metadata_.remove(parent, name);
            done(0);
        });
    });
}

void MountCore::bringIn(uint64_t parent, const std::string& name, const std::filesystem::path& contents, Done done) {
    if (!writableFolder(parent)) return done(EROFS);
    const auto to = metadata_.place(parent);
    if (!to) return done(ENOENT);
    pool_.submit(CallPool::Lane::content, [=, this](std::stop_token stop) {
        try {
            auto item = std::make_shared<host::TemplateItem>(to->identifier, name, std::nullopt);
            // The extension never overwrites: a taken name gets a variant.
            auto created = extension(to->drive).createItem(item, contents, fileprovider::noCreateOptions, stop).item;
            succeeded();
            metadata_.add(parent, created);
        } catch (...) {
            return done(errnoFor(std::current_exception(), "Putting back " + name));
        }
        done(0);
    });
}

void MountCore::forget(uint64_t folder, const std::string& name) {
    if (forgetName_) forgetName_(folder, name);
}

} // namespace zinth::fuse
