#pragma once
// One extension object per domain, created on first use and kept for the host's life, as the
// framework does.

#include "fileprovider/ReplicatedExtension.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zinth::host {

class DomainExtensions {
  public:
    struct Instance {
        std::shared_ptr<fileprovider::ReplicatedExtension> extension;
        std::shared_ptr<fileprovider::Thumbnailing> thumbnails; // may be null
    };
    using Factory = std::function<Instance(const fileprovider::Domain&)>;

    explicit DomainExtensions(Factory factory) : factory_(std::move(factory)) {}

    Instance forDomain(const fileprovider::Domain& domain);

  private:
    Factory factory_;
    std::mutex mutex_;
    std::map<std::string, Instance> instances_;
};

} // namespace zinth::host
