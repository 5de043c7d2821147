/*
 * Captures what completion handlers and enumeration callbacks deliver, so that a test can wait for
 * it and then check it. Callbacks store their arguments under a mutex and wake waiters through a
 * condition variable; the reading side locks the same mutex and returns copies, so a later
 * callback cannot change the lists a test is looking at. A wait ends at the first call that
 * satisfies it, so a check for surplus calls has to read the records again afterwards. Errors
 * arrive as exception pointers, which the helpers at the end rethrow to compare or print them.
 */
#pragma once
// The framework's side as a test sees it: completion handlers and observers that record every
// call (so "exactly once" can be checked), an item template, and error matching.

#include "fileprovider/FileProviderError.hpp"
#include "fileprovider/Item.hpp"
#include "fileprovider/Observers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace extensiontest {

using namespace std::chrono_literals;
using fileprovider::FileProviderError;

// Upper bound of a wait, not a delay: waits return as soon as their condition holds, so the full
// 20 seconds are spent only where a call never comes.
inline constexpr auto patience = 20s;

// Records every call of a completion handler with its arguments.
template <class... Args> class Recorder {
  public:
    using Call = std::tuple<std::decay_t<Args>...>;

    // The returned function holds its own reference to the shared state and not to the recorder,
    // so a call that comes after the recorder is gone still has valid memory to write to.
    std::function<void(Args...)> handler() const {
        return [state = state_](Args... args) {
            {
                std::lock_guard lock(state->mutex);
                // The parameters belong to this call, so those taken by value are moved into the
                // tuple; the tuple holds decayed types and thus keeps no reference to a caller's
                // object.
                state->calls.emplace_back(std::forward<Args>(args)...);
            }
            state->changed.notify_all();
        };
    }

    // The first call; throws when none comes in time.
    Call first(std::chrono::milliseconds timeout = patience) const { return nth(0, timeout); }

    // The index counts from zero: nth(1) waits until two calls are recorded and returns the
    // second.
    Call nth(std::size_t index, std::chrono::milliseconds timeout = patience) const {
        std::unique_lock lock(state_->mutex);
        // The predicate is tested before sleeping, so a call that came earlier is found at once,
        // and again after each wake-up, which covers spurious ones.
        if (!state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() > index; })) {
            throw std::runtime_error("the handler was not called in time");
        }
        // Copied while the lock is held, because a further call may make the vector reallocate.
        return state_->calls[index];
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    // Does not wait: a count of 1 shows only that no second call has come so far.
    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls.size();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Call> calls;
    };
    // Copies of a recorder share this state, so a handler taken from one is seen by the others.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One observer for item and change enumerations; counts finishing calls.
class TestObserver : public fileprovider::EnumerationObserver,
                     public fileprovider::ChangeObserver,
                     public fileprovider::PartialListingObserver {
  public:
    struct Result {
        std::vector<std::vector<std::shared_ptr<fileprovider::Item>>> batches; // didEnumerateItems calls
        std::vector<std::vector<std::shared_ptr<fileprovider::Item>>> updates; // didUpdateItems calls
        std::vector<std::vector<fileprovider::ItemIdentifier>> deletions;      // didDelete... calls
        // Set only when a change enumeration finishes without an error; otherwise it stays empty,
        // so check the error before dereferencing it.
        std::optional<fileprovider::SyncAnchor> anchor;
        std::exception_ptr error;
        // A count and not a flag, so that a second finishing call, successful or failed, stays
        // visible.
        int finishes = 0;
        std::vector<fileprovider::ItemIdentifier> partial; // didListInPart, all calls

        // A set hides repeats: an item delivered twice makes the batches hold, say, 501 items
        // against 500 identifiers here. Compare the two sizes to detect that.
        std::set<std::string> identifiers() const {
            std::set<std::string> out;
            for (const auto& batch : batches)
                for (const auto& item : batch)
                    out.insert(item->itemIdentifier());
            return out;
        }
        std::set<std::string> updated() const {
            std::set<std::string> out;
            for (const auto& batch : updates)
                for (const auto& item : batch)
                    out.insert(item->itemIdentifier());
            return out;
        }
        std::set<std::string> deleted() const {
            std::set<std::string> out;
            for (const auto& batch : deletions)
                out.insert(batch.begin(), batch.end());
            return out;
        }
    };

    void didEnumerateItems(std::vector<std::shared_ptr<fileprovider::Item>> items) override {
        std::lock_guard lock(mutex_);
        result_.batches.push_back(std::move(items));
    }
    void finishEnumeratingUpToPage(std::optional<fileprovider::Page> nextPage) override {
        // A further page fails the test without throwing, so the finish is still counted and a
        // waiting test does not run into its timeout.
        finish([&] { EXPECT_FALSE(nextPage.has_value()); });
    }
    void finishEnumeratingWithError(std::exception_ptr error) override {
        finish([&] { result_.error = error; });
    }
    void didUpdateItems(std::vector<std::shared_ptr<fileprovider::Item>> items) override {
        std::lock_guard lock(mutex_);
        result_.updates.push_back(std::move(items));
    }
    void didDeleteItemsWithIdentifiers(std::vector<fileprovider::ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        result_.deletions.push_back(std::move(identifiers));
    }
    void didListInPart(std::vector<fileprovider::ItemIdentifier> folders) override {
        std::lock_guard lock(mutex_);
        // Appended to one list in order of arrival, repeats included, unlike the batches, which
        // stay separate per call.
        result_.partial.insert(result_.partial.end(), folders.begin(), folders.end());
    }
    void finishEnumeratingChangesUpToSyncAnchor(fileprovider::SyncAnchor anchor, bool moreComing) override {
        finish([&] {
            EXPECT_FALSE(moreComing);
            result_.anchor = std::move(anchor);
        });
    }

    // What has been reported so far, without waiting.
    Result now() const {
        std::lock_guard lock(mutex_);
        return result_;
    }
    // Everything, once the finishing call has come; throws when it does not.
    Result wait(std::chrono::milliseconds timeout = patience) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return result_.finishes > 0; })) {
            throw std::runtime_error("the enumeration did not finish in time");
        }
        return result_;
    }

  private:
    // Stores the outcome and raises the count under one lock, so whoever sees the count above zero
    // also sees the anchor or error. The callable runs with the mutex held and must not call now()
    // or wait(), which lock it again.
    template <class F> void finish(F&& record) {
        {
            std::lock_guard lock(mutex_);
            record();
            ++result_.finishes;
        }
        changed_.notify_all();
    }

    // Mutable because the const readers now() and wait() must lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Result result_;
};

// The same, asking for folders whole and the working set in pieces, as the hosts do.
class WholeTestObserver : public TestObserver,
                          public fileprovider::WholeFolderObserver,
                          public fileprovider::PiecewiseObserver {};

// What the framework hands over for a new item (or names an existing one by).
class TestItem : public fileprovider::Item {
  public:
    // The parent comes first and the identifier last: TestItem("Inbox", "new.txt") is new.txt
    // under Inbox, with no content type.
    TestItem(fileprovider::ItemIdentifier parent, std::string filename,
             std::optional<platform::ContentType> type = std::nullopt, fileprovider::ItemIdentifier identifier = "")
        : identifier_(std::move(identifier)), parent_(std::move(parent)), filename_(std::move(filename)),
          type_(std::move(type)) {}

    fileprovider::ItemIdentifier itemIdentifier() const override { return identifier_; }
    fileprovider::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return filename_; }
    std::optional<platform::ContentType> contentType() const override { return type_; }
    std::optional<int64_t> documentSize() const override { return std::nullopt; }
    std::optional<std::chrono::system_clock::time_point> contentModificationDate() const override {
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> creationDate() const override { return std::nullopt; }
    fileprovider::ItemVersion itemVersion() const override { return {}; }
    uint32_t capabilities() const override { return 0; }

  private:
    fileprovider::ItemIdentifier identifier_;
    fileprovider::ItemIdentifier parent_;
    std::string filename_;
    std::optional<platform::ContentType> type_;
};

// The FileProviderError an exception pointer carries, if it carries one.
inline std::optional<FileProviderError> providerError(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined, so it is handled first. Null and a foreign exception
    // both give nullopt; describe() tells them apart.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

inline FileProviderError fpError(long code) {
    return FileProviderError::fileProvider(code);
}
inline FileProviderError cocoaError(long code, std::optional<std::string> description = std::nullopt) {
    return FileProviderError::cocoa(code, std::move(description));
}

inline std::string describe(std::exception_ptr error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        // A cocoa error with code 7 and description full reads: cocoa 7 "full". Every domain other
        // than cocoa is printed as file provider.
        return std::string(e.domain() == FileProviderError::Domain::cocoa ? "cocoa " : "file provider ") +
               std::to_string(e.code()) + (e.description() ? " \"" + *e.description() + "\"" : "");
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace extensiontest

// Lets EXPECT_EQ print the errors it compares.
namespace fileprovider {
// Has to stand in the namespace of the error type, since GoogleTest finds PrintTo by
// argument-dependent lookup.
inline void PrintTo(const FileProviderError& error, std::ostream* os) {
    *os << (error.domain() == FileProviderError::Domain::cocoa ? "cocoa " : "file provider ") << error.code();
    if (error.description()) *os << " \"" << *error.description() << "\"";
}
} // namespace fileprovider
