// Replies of the relay: error bodies, envelopes, and the records of every tool the kit reads.
// Decoding may refuse (malformed) but must never crash, hang or take unbounded memory.

#include "fuzz/FuzzSupport.hpp"

#include "ArvexKit/AuditEntry.hpp"
#include "ArvexKit/FileListing.hpp"
#include "ArvexKit/FileTransfer.hpp"
#include "ArvexKit/NodeList.hpp"
#include "ArvexKit/OrganisationReplies.hpp"
#include "ArvexKit/Registration.hpp"
#include "ArvexKit/Router.hpp"
#include "ArvexKit/RouterError.hpp"
#include "ArvexKit/StatReply.hpp"
#include "ArvexKit/Whoami.hpp"

#include <optional>

namespace {

template <class T> void decode(std::string_view body) {
    try {
        (void)arvex::Router::decodeReply<T>(body, "fuzz");
    } catch (const arvex::RouterError& error) {
        if (error.kind != arvex::RouterError::Kind::malformed) __builtin_trap();
    }
}

// A listing read entry by entry as it is parsed is the listing read whole, refusals included.
void compareStreamed(std::string_view body) {
    std::optional<arvex::FileListing> whole, streamed;
    try {
        if (auto json = arvex::ReplyDecoder::parse(body))
            whole = arvex::ReplyDecoder::fromJSON<arvex::FileListing>(*json);
    } catch (const arvex::ReplyDecoder::Failure&) {
    }
    try {
        streamed = arvex::FileListing::decodeStreamed(body);
    } catch (const arvex::ReplyDecoder::Failure&) {
    }
    if (whole != streamed) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto body = fuzzsupport::text(data, size);
    // The first byte picks a status, so error bodies are read with 4xx and 5xx alike.
    const int64_t status = size ? 400 + data[0] % 200 : 500;
    const auto error = arvex::Router::errorFromReply(body, status, "fuzz");
    (void)error.meaning();
    (void)arvex::Router::unwrapReply(body, "fs_list");
    decode<arvex::FileListing>(body);
    compareStreamed(body);
    decode<arvex::StatReply>(body);
    decode<arvex::FileTransfer>(body);
    decode<arvex::NodeList>(body);
    decode<arvex::Whoami>(body);
    decode<arvex::Registration>(body);
    decode<arvex::replies::AuditList>(body);
    decode<arvex::replies::OrgMemberList>(body);
    decode<arvex::replies::NodeAccessReply>(body);
    return 0;
}
