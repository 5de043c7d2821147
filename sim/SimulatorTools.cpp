// The tool endpoint: POST api/v1/tools/<name> with a JSON object of arguments and a bearer token.
// Order of checks: record, injected fault, bearer, tool lookup, handler. A tool's record goes
// out bare or, when the envelope is on for it, as {"<tool>": record}.

#include "sim/SimulatorImpl.hpp"

namespace arvexsim {

// Fills the name-to-handler table that handleTool searches. handleTool answers a name absent from
// the table with 404 unknown_tool, so a new tool needs an entry here besides its method.
void Simulator::Impl::installTools() {
    // Wraps a member function pointer in a callable that captures `this`, so no entry may be
    // called after this Impl is gone.
    auto bind = [this](nlohmann::json (Impl::*handler)(const ToolCall&)) {
        return [this, handler](const ToolCall& call) { return (this->*handler)(call); };
    };
    tools["fs_list"] = bind(&Impl::fsList);
    tools["fs_stat"] = bind(&Impl::fsStat);
    tools["fs_read"] = bind(&Impl::fsRead);
    tools["fs_write"] = bind(&Impl::fsWrite);
    tools["fs_mkdir"] = bind(&Impl::fsMkdir);
    tools["fs_delete"] = bind(&Impl::fsDelete);
    tools["whoami"] = bind(&Impl::whoami);
    tools["node_list"] = bind(&Impl::nodeList);
    tools["service_publish"] = bind(&Impl::servicePublish);
    tools["service_delete"] = bind(&Impl::serviceDelete);
    tools["node_delete"] = bind(&Impl::nodeDelete);
    tools["node_access_list"] = bind(&Impl::nodeAccessList);
    tools["org_members_list"] = bind(&Impl::orgMembersList);
    tools["org_audit_list"] = bind(&Impl::orgAuditList);
    tools["presence_subscribe"] = bind(&Impl::presenceSubscribe);
    tools["event_tail"] = bind(&Impl::eventTail);
    tools["event_unsubscribe"] = bind(&Impl::eventUnsubscribe);
}

void Simulator::Impl::handleTool(const httplib::Request& request, httplib::Response& response) {
    std::string tool = request.matches[1];
    auto arguments = nlohmann::json::parse(request.body, nullptr, false);
    if (arguments.is_discarded()) arguments = nullptr;
    record(request, tool, arguments);

    std::string path;
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string())
        path = arguments["path"].get<std::string>();
    std::chrono::milliseconds late{0};
    if (applyFault(tool, request, path, response, &late)) return;

    auto callID = nextCallID();
    try {
        ToolCall call{tool, arguments, authenticate(request), request.get_header_value("X-Arvex-Client")};
        ToolHandler handler;
        bool wrap;
        {
            std::lock_guard lock(mutex);
            if (auto it = tools.find(tool); it != tools.end()) handler = it->second;
            auto chosen = envelope.find(tool);
            wrap = chosen != envelope.end() ? chosen->second : envelopeAll;
        }
        if (!handler) throw ToolError(404, "unknown_tool", "Arvex has no tool named " + tool + ".");
        if (!call.arguments.is_object())
            throw ToolError(400, "invalid_arguments", "The arguments of " + tool + " must be a JSON object.");
        auto reply = handler(call);
        if (late.count() > 0 && !sleep(late)) {
            dropConnection(request);
            return;
        }
        // A long listing's reply is moved, never copied: a copy costs as much as building it.
        if (wrap) reply = nlohmann::json{{tool, std::move(reply)}};
        sendJSON(response, 200, reply);
    } catch (const ToolError& error) {
        sendError(response, error, callID);
    } catch (const nlohmann::json::exception& error) {
        // A handler read an argument of the wrong type.
        sendError(response, ToolError(400, "invalid_arguments", "Bad arguments for " + tool + ": " + error.what()),
                  callID);
    }
}

} // namespace arvexsim
