// Tool calls: the authorised request with its one signed-out retry, the error body, the reply
// envelope, and the translation of transport failures.

#include "ArvexKit/Router.hpp"
#include "ArvexKit/RouterState.hpp"

#include "platform/URL.hpp"

#include <atomic>

namespace arvex {

namespace {

// Turns a tool name and its arguments into a POST, and the answer into bare reply bytes or a
// RouterError. rawCall goes through send, which takes a token from currentToken, builds the
// request with authorisedRequest and runs it through State::perform. Failures arrive by two
// routes: exceptions from the session are sorted by rethrowTransportFailure, while non-2xx answers
// are read by errorFromReply, which also tells send whether the token was rejected. In that case
// State::forget must run before the second attempt, since that attempt asks currentToken again.
bool isSuccess(int64_t status) {
    return status >= 200 && status <= 299;
}

// Shared by the whole process and atomic, since calls on other threads read it while it may be
// set; 0 means no limit.
std::atomic<double> idleTimeoutLimit{0};

// The pointer refers into `object`, which must outlive it; null when the member is absent or is
// not a string.
const std::string* stringAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
}

// Whether the top object of `body` may have a member named `key`, learnt by skimming its text:
// the parser's pass over a long bare reply costs more than the decoding that follows. A key
// written with escapes may be any name, so it counts as a match.
bool mayHaveMember(std::string_view body, std::string_view key) {
    std::size_t at = body.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos || body[at] != '{') return false;
    int depth = 0;
    // Tells names from string values: cleared once a name has been read, set again by the comma
    // before the next member. In {"a":"fs_list"} the second string is a value, so it does not
    // match the tool fs_list.
    bool atKey = true; // the next string at depth 1 is a member's name
    for (; at < body.size(); ++at) {
        const char c = body[at];
        if (c == '"') {
            const std::size_t start = ++at;
            bool escaped = false;
            for (; at < body.size() && body[at] != '"'; ++at) {
                if (body[at] == '\\') {
                    escaped = true;
                    // Steps over the escaped character, so that \" does not end the string.
                    ++at;
                }
            }
            if (at >= body.size()) return false;
            if (depth == 1 && atKey) {
                if (escaped || body.substr(start, at - start) == key) return true;
                atKey = false;
            }
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // The top object has closed without a match; whatever follows it is not looked at.
            if (--depth == 0) return false;
        } else if (c == ',' && depth == 1) {
            atKey = true;
        }
    }
    return false;
}

} // namespace

void Router::setIdleTimeoutLimit(double seconds) {
    // A negative or NaN argument fails the comparison and lifts the limit too.
    idleTimeoutLimit = seconds > 0 ? seconds : 0;
}

double Router::idleTimeout(double wanted) {
    // Read once, so the comparison and the result use the same value even if another thread
    // changes the limit meanwhile. With a limit of 5, a wanted 60 becomes 5 and a wanted 3 stays
    // 3.
    const double limit = idleTimeoutLimit;
    return limit > 0 && limit < wanted ? limit : wanted;
}

std::string Router::State::url(std::string_view path) const {
    while (path.starts_with('/') && base.ends_with('/'))
        path.remove_prefix(1);
    std::string result = base;
    if (!result.ends_with('/') && !path.starts_with('/')) result.push_back('/');
    result += platform::URL::encodePath(path);
    return result;
}

std::string Router::url(std::string_view path) const {
    return state_->url(path);
}

platform::DataResult Router::State::perform(const platform::HttpRequest& request) {
    auto capped = request;
    // A limit the request already carries wins over the default.
    if (!capped.maxResponseSize) capped.maxResponseSize = maxReplySize;
    auto result = withTransportErrors([&] { return session.data(capped); });
    if (!result.response.isHTTP) throw RouterError(RouterError::Kind::transport, "", "No answer from Arvex.");
    return result;
}

platform::DataResult Router::perform(const platform::HttpRequest& request) {
    return state_->perform(request);
}

void Router::rethrowTransportFailure(std::exception_ptr failure) {
    auto described = [](const std::string& text) { return text.empty() ? std::string("No answer from Arvex.") : text; };
    try {
        // Thrown again so that the handlers below can sort it by type. The std::exception handler
        // must stay after the one for bad_alloc, which derives from it and would otherwise be
        // reported as a transport failure.
        std::rethrow_exception(failure);
    } catch (const platform::URLError& error) {
        switch (error.code()) {
        case platform::URLError::Code::cancelled:
            throw platform::CancellationError();
        case platform::URLError::Code::timedOut:
            throw RouterError(RouterError::Kind::timedOut, "", described(error.localizedDescription()));
        case platform::URLError::Code::dataLengthExceedsMaximum:
            throw RouterError(RouterError::Kind::malformed, "", "Arvex sent a reply too large to read.");
        case platform::URLError::Code::other:
            break;
        }
        throw RouterError(RouterError::Kind::transport, "", described(error.localizedDescription()));
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const RouterError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw RouterError(RouterError::Kind::transport, "", described(error.what()));
    } catch (...) {
        throw RouterError(RouterError::Kind::transport, "", "No answer from Arvex.");
    }
}

void Router::State::forget(const std::string& sent) {
    std::lock_guard lock(mutex);
    // Another call may have replaced the token already. If two calls sent A and both were turned
    // away, the first drops A and fetches B; the second then finds B here and must leave it alone.
    if (token && *token != sent) return;
    token.reset();
    mustRefresh = true;
}

platform::HttpRequest Router::authorisedRequest(const std::string& method, const std::string& path,
                                                std::optional<std::string> payload, std::optional<double> timeout,
                                                const std::string& token) const {
    platform::HttpRequest request(url(path));
    request.method = method;
    // The process-wide limit applies to an explicit timeout as well as to the default.
    request.timeoutInterval = idleTimeout(timeout.value_or(defaultTimeout));
    request.setValue("Bearer " + token, "Authorization");
    if (state_->client) request.setValue(*state_->client, "X-Arvex-Client");
    if (payload) {
        request.setValue("application/json", "Content-Type");
        request.body = std::move(payload);
    }
    return request;
}

Router::Reply Router::send(const std::string& method, const std::string& path, const std::optional<JSONObject>& body,
                           std::optional<double> timeout, bool retry) {
    // Written before the token is fetched: a body that can't be written costs no exchange.
    std::optional<std::string> payload;
    if (body) payload = JSONValue::serialized(*body);
    const std::string token = currentToken();
    const auto request = authorisedRequest(method, path, std::move(payload), timeout, token);

    auto result = state_->perform(request);
    const int64_t status = result.response.statusCode;
    if (isSuccess(status)) return {std::move(result.body), status};
    // Judged by the error's kind and not by status 401 alone, so a 403 whose code is
    // "unauthorized" is retried too. The tool name is left empty because the error is dropped
    // after this test.
    if (errorFromReply(result.body, status, "").kind != RouterError::Kind::signedOut) {
        return {std::move(result.body), status};
    }
    if (!retry) throw signedOutError();
    state_->forget(token);
    // Starts over from the arguments, since the first payload was moved into its request; passing
    // false for `retry` ends the recursion at the second attempt.
    return send(method, path, body, timeout, false);
}

std::string Router::rawCall(const std::string& tool, const JSONObject& arguments, std::optional<double> timeout) {
    auto reply = send("POST", "api/v1/tools/" + tool, arguments, timeout, true);
    if (!isSuccess(reply.status)) throw errorFromReply(reply.body, reply.status, tool);
    if (auto inner = envelopeContents(reply.body, tool)) return std::move(*inner);
    // A member of a local is not moved implicitly on return; without std::move the whole body
    // would be copied.
    return std::move(reply.body);
}

RouterError Router::errorFromReply(std::string_view body, int64_t status, const std::string& tool) {
    auto parsed = ReplyDecoder::parse(body);
    // A body that is not a JSON object is read as an empty one, so a 502 with an HTML page still
    // yields "fs_list failed (502)." The string pointers taken below point into `top`.
    const nlohmann::json top = (parsed && parsed->is_object()) ? std::move(*parsed) : nlohmann::json::object();
    const nlohmann::json* inner = &top;
    // In the flat form "error" is absent or a string, and `inner` stays the top object;
    // {"error":"no such node"} then gets its message from the last lookup below.
    if (auto it = top.find("error"); it != top.end() && it->is_object()) inner = &*it;

    const std::string* code = stringAt(*inner, "code");
    std::string message;
    if (const std::string* text = stringAt(*inner, "message")) {
        message = *text;
    } else if (const std::string* topText = stringAt(top, "message")) {
        message = *topText;
    } else if (const std::string* errorText = stringAt(top, "error")) {
        message = *errorText;
    } else {
        message = tool + " failed (" + std::to_string(status) + ").";
    }

    RouterError::Kind kind = RouterError::Kind::refused;
    // Status 401 outranks the code, so a 401 with code "timeout" is still signedOut.
    if (status == 401 || (code && (*code == "unauthenticated" || *code == "unauthorized"))) {
        kind = RouterError::Kind::signedOut;
    } else if (code && *code == "timeout") {
        kind = RouterError::Kind::timedOut;
    }

    std::optional<std::string> callID;
    if (const std::string* id = stringAt(*inner, "call_id")) callID = *id;
    return RouterError(kind, code ? *code : std::string(), std::move(message), std::move(callID), status);
}

std::string Router::unwrapReply(std::string_view body, const std::string& tool) {
    if (auto inner = envelopeContents(body, tool)) return std::move(*inner);
    return std::string(body);
}

std::optional<std::string> Router::envelopeContents(std::string_view body, const std::string& tool) {
    if (!mayHaveMember(body, tool)) return std::nullopt;
    // Only the tool's own member is kept: a bare reply (a long listing, say) is not built as JSON
    // here just to be dropped.
    auto parsed = ReplyDecoder::parse(body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        // Depth 1 with a key event is a member name of the top object; answering false makes the
        // parser discard that member's value.
        return depth != 1 || event != nlohmann::json::parse_event_t::key || value == tool;
    });
    if (parsed && parsed->is_object()) {
        // A member of the tool's name that is not an object is no envelope: {"fs_list":[]} goes to
        // the decoder whole.
        if (auto it = parsed->find(tool); it != parsed->end() && it->is_object()) {
            try {
                // Writes the object anew, so white space is gone and member order may differ from
                // what the service sent.
                return it->dump();
            } catch (const nlohmann::json::exception&) {
                // Not writable again: the body is decoded as it came.
            }
        }
    }
    return std::nullopt;
}

RouterError Router::malformedReply(const std::string& tool) {
    return RouterError(RouterError::Kind::malformed, "", "Arvex answered " + tool + " in a way this app can’t read.");
}

} // namespace arvex
