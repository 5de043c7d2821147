#pragma once
// What a call threw, as a RouterError; fails the test when it threw nothing or something else.

#include "ArvexKit/RouterError.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace testsupport {

inline arvex::RouterError routerErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const arvex::RouterError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "threw something other than RouterError: " << other.what();
        return arvex::RouterError(arvex::RouterError::Kind::transport, "", other.what());
    } catch (...) {
        ADD_FAILURE() << "threw something that is not a std::exception";
        return arvex::RouterError(arvex::RouterError::Kind::transport, "", "unknown exception");
    }
    ADD_FAILURE() << "did not throw";
    return arvex::RouterError(arvex::RouterError::Kind::transport, "", "nothing thrown");
}

} // namespace testsupport
