/*
 * Finds or builds a domain's instance under one lock, so simultaneous first requests can't build
 * two.
 */
#include "host/common/DomainExtensions.hpp"

namespace zinth::host {

DomainExtensions::Instance DomainExtensions::forDomain(const fileprovider::Domain& domain) {
    std::lock_guard lock(mutex_);
    auto it = instances_.find(domain.identifier);
    // The factory runs with the lock held, so it must not call forDomain itself; if it throws,
    // nothing is stored and the next request tries again.
    if (it == instances_.end()) it = instances_.emplace(domain.identifier, factory_(domain)).first;
    return it->second;
}

} // namespace zinth::host
