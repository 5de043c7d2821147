/*
 * Pins down the rules a device record applies to itself: the names shown to people or used in DNS,
 * home folders and paths, access levels, the last time seen, and the services that belong to a
 * phone feature. Most tests run a table of inputs through one or two const methods of a freshly
 * built Node, so the rows do not depend on each other. The later tests decode JSON through
 * Router::decodeReply and check which fields are required, which types are accepted, and that
 * equality and hashing agree.
 */
#include "ArvexKit/Node.hpp"
#include "ArvexKit/PhoneFeature.hpp"
#include "ArvexKit/Router.hpp"

#include "platform/Iso8601.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using arvex::Node;
using arvex::PhoneFeature;

// One row for the two name tables below: the text given and the text that must come back.
struct TextCase {
    const char* input;
    const char* expected;
};

TEST(Node, DisplayNameOf) {
    // Hyphens and underscores separate words, empty pieces vanish, and words such as "nas" or
    // "iphone" take their usual spelling while others get a capital first letter. "home--pc"
    // splits into "home", nothing and "pc", which gives "Home PC". An upper-case letter, a space
    // or a dot marks the name as typed by a person and switches all of this off.
    const TextCase cases[] = {
        {"my-iphone", "My iPhone"},
        {"nas_2", "NAS 2"},
        {"home--pc", "Home PC"},
        {"iphone", "iPhone"},
        {"my--mac_", "My Mac"},
        {"vm-7b", "VM 7b"},
        {"2nd-imac", "2nd iMac"},
        {"", ""},
        {"---", ""},
        // Anything a person typed stays as written.
        {"MyMac", "MyMac"},
        {"Office-PC", "Office-PC"},
        {"anna 2", "anna 2"},
        {"a.b", "a.b"},
        // Full case mapping of the first character.
        {"ß-mac", "SS Mac"},
        {"straße-pc", "Straße PC"},
        {"ǆemal-nas", "Ǆemal NAS"},
        {"ǅemal", "ǅemal"}, // title case is not lower case
        // An "e" with a combining accent is one lower-case character.
        {"e\u0301milie-pc", "E\u0301milie PC"},
        {"émilie_tv", "Émilie TV"},
        {"café-٣", "Café ٣"}, // an Arabic-Indic digit is a number
        // An emoji is one character, and not lower case.
        {"👨‍👩‍👧-pc", "👨‍👩‍👧-pc"},
        {"\xff-pc", "\xff-pc"}, // not UTF-8: left alone, byte for byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(Node::displayName(c.input), c.expected) << c.input;

    // The member form applies the same rules to the record's own name.
    const Node node{.id = "n", .name = "my-ipad"};
    EXPECT_EQ(node.displayName(), "My iPad");
}

TEST(Node, DnsNameFrom) {
    const TextCase cases[] = {
        {"Anna's iPhone", "annas-iphone"},
        {"  -x y- ", "x-y"},
        {"Ünïcode", "ncode"},
        {"---", ""},
        {"--", ""},
        {"", ""},
        {"A.B", "a-b"},
        {"Mac mini (2)", "mac-mini-2"},
        {"a__b..c", "a-b-c"},
        {"a\tb\u00a0c", "a-b-c"},          // any white space, a no-break space too
        {"Café\r\nBar", "caf-bar"},        // CR LF is one character, and white space
        {"U\u0308ber", "ber"},             // a letter with a combining mark is not ASCII
        {"İstanbul", "stanbul"},           // lower-cases to "i" + combining dot
        {"\u212Aitchen PC", "kitchen-pc"}, // the Kelvin sign lower-cases to ASCII "k"
        {"Straße", "strae"},
        {"👨‍👩‍👧 Home", "home"},
        {"Home 👨‍👩‍👧 Pad", "home-pad"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Node::dnsName(c.input), c.expected) << c.input;
}

TEST(Node, HomePathAndPath) {
    // The system name is matched without regard to case, while the user name is kept as written.
    // Windows homes lie under C:\Users, darwin homes under /Users and linux homes under /home,
    // except that root has /root. Without a user the home is the root of the drive or file system,
    // and any other system gets "/" even when a user is known. Components are joined without
    // doubling a separator: "/" and "tmp" give "/tmp", and "C:\" and "a" give "C:\a".
    const struct {
        std::optional<std::string> os;
        std::optional<std::string> user;
        std::vector<std::string> components;
        const char* expected;
    } cases[] = {
        {std::nullopt, "ann", {}, "/"},
        {std::nullopt, "ann", {"a", "b"}, "/a/b"},
        {"windows", std::nullopt, {}, "C:\\"},
        {"windows", std::nullopt, {"a"}, "C:\\a"},
        {"windows", "ann", {}, "C:\\Users\\ann"},
        {"Windows", "ann", {"Desktop"}, "C:\\Users\\ann\\Desktop"},
        {"darwin", std::nullopt, {}, "/"},
        {"darwin", "ann", {"Downloads", "x.txt"}, "/Users/ann/Downloads/x.txt"},
        {"DARWIN", "Zoë", {"Müsik"}, "/Users/Zoë/Müsik"},
        {"Linux", "root", {}, "/root"},
        {"linux", "bob", {}, "/home/bob"},
        {"linux", "", {}, "/"},
        {"linux", std::nullopt, {"tmp"}, "/tmp"},
        {"linux", "root", {"etc"}, "/root/etc"},
        {"freebsd", "ann", {}, "/"},
        {"ios", "mobile", {"DCIM"}, "/DCIM"},
        {"LİNUX", "bob", {}, "/"}, // "İ" lower-cases to two characters: not "linux"
    };
    for (const auto& c : cases) {
        const Node node{.id = "n", .name = "x", .os = c.os, .user = c.user};
        EXPECT_EQ(node.path(c.components), c.expected) << c.os.value_or("(none)") << " " << c.user.value_or("(none)");
        // With no components the path is the home folder itself, so these rows check both methods
        // against one expected value.
        if (c.components.empty()) {
            EXPECT_EQ(node.homePath(), c.expected);
        }
    }
}

TEST(Node, SendFolder) {
    // Phones receive into "Inbox" whatever the folder argument says. The bare folder name is used
    // only on darwin, and only when mountReadable is explicitly false; an unset value counts as
    // readable there. On the other systems the flag changes nothing, as the windows and linux rows
    // with false show.
    const struct {
        std::optional<std::string> os;
        std::optional<bool> mountReadable;
        const char* expected;
    } cases[] = {
        {"android", std::nullopt, "Inbox"},  {"IOS", false, "Inbox"},
        {"Darwin", false, "Notes"},          {"darwin", std::nullopt, "Downloads/Notes"},
        {"darwin", true, "Downloads/Notes"}, {"windows", false, "Downloads/Notes"},
        {"linux", false, "Downloads/Notes"}, {std::nullopt, false, "Downloads/Notes"},
    };
    for (const auto& c : cases) {
        const Node node{.id = "n", .name = "x", .os = c.os, .mountReadable = c.mountReadable};
        EXPECT_EQ(node.sendFolder("Notes"), c.expected) << c.os.value_or("(none)");
    }
}

TEST(Node, DeviceWord) {
    // The system is looked at first: only on ios does a host name that begins with "ipad", in any
    // case, give "iPad", and otherwise the answer is "iPhone". Everything else is "Phone", so an
    // android device called "ipad" is not taken for a tablet.
    const struct {
        std::optional<std::string> os;
        std::optional<std::string> hostname;
        const char* expected;
    } cases[] = {
        {"iOS", "iPad-Pro", "iPad"},     {"ios", "IPAD", "iPad"},
        {"ios", std::nullopt, "iPhone"}, {"ios", "annas-ipad", "iPhone"}, // only the beginning counts
        {"android", "ipad", "Phone"},    {std::nullopt, "ipad", "Phone"},
    };
    for (const auto& c : cases) {
        const Node node{.id = "n", .name = "x", .os = c.os, .hostname = c.hostname};
        EXPECT_EQ(node.deviceWord(), c.expected) << c.os.value_or("(none)") << " " << c.hostname.value_or("(none)");
    }
}

TEST(Node, AccessAndKind) {
    // Of the levels listed, "control", "use" and "root" open the files, while "view" and a missing
    // level do not. Being a phone depends on the system alone, matched in any case. A controlled
    // phone needs both a phone and exactly "control", which is why android with "use" can use
    // files but is not controlled.
    const struct {
        std::optional<std::string> os;
        std::optional<std::string> myAccess;
        bool canUseFiles, isPhone, isControlledPhone;
    } cases[] = {
        {"ios", "control", true, true, true},        {"Android", "control", true, true, true},
        {"ios", "Control", false, true, false}, // access levels compare exactly
        {"android", "use", true, true, false},       {"linux", "root", true, false, false},
        {"windows", "control", true, false, false},  {"ios", std::nullopt, false, true, false},
        {std::nullopt, "view", false, false, false},
    };
    for (const auto& c : cases) {
        const Node node{.id = "n", .name = "x", .os = c.os, .myAccess = c.myAccess};
        const auto label = c.os.value_or("(none)") + " " + c.myAccess.value_or("(none)");
        EXPECT_EQ(node.canUseFiles(), c.canUseFiles) << label;
        EXPECT_EQ(node.isPhone(), c.isPhone) << label;
        EXPECT_EQ(node.isControlledPhone(), c.isControlledPhone) << label;
    }
    // An unset online flag counts as offline; only an explicit true is online.
    EXPECT_FALSE((Node{.id = "n", .name = "x"}).isOnline());
    EXPECT_FALSE((Node{.id = "n", .name = "x", .online = false}).isOnline());
    EXPECT_TRUE((Node{.id = "n", .name = "x", .online = true}).isOnline());
}

TEST(Node, LastSeen) {
    // value() throws if the text does not parse, so a mistyped expected time fails the test
    // instead of quietly turning into "no time".
    const auto at = [](const char* text) { return platform::iso8601::parse(text).value(); };
    // The answer is the later of offlineAt and the connection's time, and nothing at all while the
    // device is online. Times are compared as moments, not as text: 12:00:00+0200 is 10:00Z, an
    // hour after 09:00Z, so it wins. A text that cannot be read, such as one with month 13, is
    // skipped and the other time is used; if neither can be read there is no answer. Fractions of
    // a second are kept.
    const struct {
        const char* name;
        std::optional<bool> online;
        std::optional<std::string> offlineAt;
        std::optional<Node::Connection> connection;
        std::optional<std::chrono::system_clock::time_point> expected;
    } cases[] = {
        {"online hides both", true, "2024-05-01T10:00:00Z", Node::Connection{"2024-05-01T10:00:05Z"}, std::nullopt},
        {"the later one", std::nullopt, "2024-05-01T10:00:00Z", Node::Connection{"2024-05-01T10:00:05.250Z"},
         at("2024-05-01T10:00:05.250Z")},
        {"offline later", false, "2024-05-01T12:00:00+0200", Node::Connection{"2024-05-01T09:00:00Z"},
         at("2024-05-01T10:00:00Z")},
        {"unreadable offlineAt ignored", std::nullopt, "yesterday", Node::Connection{"2024-05-01T10:00:00Z"},
         at("2024-05-01T10:00:00Z")},
        {"only offlineAt", std::nullopt, "2024-05-01T10:00:00Z", Node::Connection{std::nullopt},
         at("2024-05-01T10:00:00Z")},
        {"nothing readable", false, "2024-13-01T10:00:00Z", Node::Connection{"soon"}, std::nullopt},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Node node{
            .id = "n", .name = "x", .online = c.online, .offlineAt = c.offlineAt, .connection = c.connection};
        EXPECT_EQ(node.lastSeen(), c.expected) << c.name;
    }
}

TEST(Node, ServicesForAFeature) {
    const auto photos = PhoneFeature::photos.target();
    // A service belongs to a feature when its URL equals the feature's target once trailing
    // slashes are ignored. The comparison is exact otherwise, so the upper-case scheme and the
    // longer path do not match, and a service without a URL is passed over.
    const Node node{.id = "n",
                    .name = "x",
                    .services = std::vector<Node::Service>{
                        {"slashes", photos + "///"},
                        {"upper", "HTTP://127.0.0.1:47081"},
                        {"no-url"},
                        {"exact", photos},
                        {"camera", PhoneFeature::camera.target()},
                        {"longer", photos + "/x"},
                    }};
    // Matches keep the order of the list and their URLs as received, slashes included.
    EXPECT_EQ(node.servicesFor(PhoneFeature::photos),
              (std::vector<Node::Service>{{"slashes", photos + "///"}, {"exact", photos}}));
    // Two services match, and the first in the list is returned, even though the second equals the
    // target exactly.
    EXPECT_EQ(node.service(PhoneFeature::photos), Node::Service("slashes", photos + "///"));
    EXPECT_EQ(node.service(PhoneFeature::camera), Node::Service("camera", PhoneFeature::camera.target()));
    // No service has this target, so the single lookup gives nullopt, just as a record without any
    // service list gives an empty vector below.
    EXPECT_EQ(node.service(PhoneFeature::files), std::nullopt);
    EXPECT_TRUE((Node{.id = "n", .name = "x"}).servicesFor(PhoneFeature::photos).empty());
}

TEST(Node, DecodesEveryFieldFromSnakeCaseKeys) {
    // The body gives a value for each key the record knows, so a field that is no longer read
    // shows up as a difference. "unknown_key" has to be ignored, which lets a reply gain keys
    // without breaking the decoding. "net2" and "s2" carry only an id, since a network's name and
    // a service's URL are optional. The memory value 6442450944 does not fit in 32 bits, so the
    // numbers must be read at full width.
    const auto body = R"({
        "id": "n1", "name": "annas-iphone", "online": false, "online_at": "2024-05-01T09:00:00Z",
        "offline_at": "2024-05-01T10:00:00Z", "os": "ios", "platform": "iPhone15,2", "platform_version": "17.4",
        "model": "iPhone 14 Pro", "hostname": "Annas-iPhone", "cpus": 6, "memory": 6442450944, "disk": 128000000000,
        "owner": {"id": "u1", "email": "anna@example.org", "name": "Anna"}, "my_access": "control", "user": "mobile",
        "virtualization": "none", "bot": "no", "place": "home", "agent_version": "2.3.1",
        "connection": {"last_seen_at": "2024-05-01T10:00:05Z"}, "gpu": {"kind": "apple"},
        "networks": [{"id": "net1", "name": "Home"}, {"id": "net2"}], "org": "o1", "shared_with_org": true,
        "mount_readable": false, "services": [{"id": "s1", "url": "http://127.0.0.1:47090"}, {"id": "s2"}],
        "unknown_key": [1, 2, 3]
    })";
    const Node expected{.id = "n1",
                        .name = "annas-iphone",
                        .online = false,
                        .onlineAt = "2024-05-01T09:00:00Z",
                        .offlineAt = "2024-05-01T10:00:00Z",
                        .os = "ios",
                        .platform = "iPhone15,2",
                        .platformVersion = "17.4",
                        .model = "iPhone 14 Pro",
                        .hostname = "Annas-iPhone",
                        .cpus = 6,
                        .memory = 6442450944LL,
                        .disk = 128000000000LL,
                        .owner = Node::Owner{"u1", "anna@example.org", "Anna"},
                        .myAccess = "control",
                        .user = "mobile",
                        .virtualization = "none",
                        .bot = "no",
                        .place = "home",
                        .agentVersion = "2.3.1",
                        .connection = Node::Connection{"2024-05-01T10:00:05Z"},
                        .gpu = Node::GPU{"apple"},
                        .networks = std::vector<Node::Network>{{"net1", "Home"}, {"net2", std::nullopt}},
                        .org = "o1",
                        .sharedWithOrg = true,
                        .mountReadable = false,
                        .services = std::vector<Node::Service>{{"s1", "http://127.0.0.1:47090"}, {"s2"}}};
    const auto node = arvex::Router::decodeReply<Node>(body, "node_list");
    EXPECT_EQ(node, expected);

    // Equal records hash alike; a replaced service list makes another record.
    auto changed = node;
    changed.services = std::vector<Node::Service>{{"s1"}};
    // Three records go in and two stay: node and expected are equal and collapse into one, while
    // changed differs in its services. A hash that disagreed with equality could leave all three.
    const std::unordered_set<Node> set{node, expected, changed};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Node, RequiredFieldsAndStrictTypes) {
    // Each row breaks one rule: a missing id or name, null for a required field, a number sent as
    // text, a Boolean sent as 1, or an owner, service or network without its id. A fault in a
    // nested record fails the whole device; it is not dropped on its own.
    const char* unreadable[] = {
        R"({"name": "x"})",
        R"({"id": "n"})",
        R"({"id": "n", "name": null})",
        R"({"id": "n", "name": "x", "cpus": "4"})",
        R"({"id": "n", "name": "x", "online": 1})",
        R"({"id": "n", "name": "x", "owner": {"email": "a@b"}})",
        R"({"id": "n", "name": "x", "services": [{"url": "http://127.0.0.1:47081"}]})",
        R"({"id": "n", "name": "x", "networks": [{"name": "Home"}]})",
    };
    for (const char* body : unreadable) {
        try {
            arvex::Router::decodeReply<Node>(body, "node_list");
            ADD_FAILURE() << "read: " << body;
        } catch (const arvex::RouterError& error) {
            // The command name in the message is the second argument of decodeReply, so the same
            // failure under another command would name that one.
            EXPECT_EQ(error.message, "Arvex answered node_list in a way this app can’t read.") << body;
        }
    }
    // Null stands for absent.
    EXPECT_EQ(arvex::Router::decodeReply<Node>(R"({"id": "n", "name": "x", "os": null})", "node_list"),
              (Node{.id = "n", .name = "x"}));
}

TEST(PhoneFeature, Cases) {
    // The rows stand in the order of allCases(), because the loop below pairs them by position.
    const struct {
        PhoneFeature feature;
        const char* id;
        const char* title;
        const char* target;
    } cases[] = {
        {PhoneFeature::photos, "photos", "Phone photos", "http://127.0.0.1:47081"},
        {PhoneFeature::camera, "camera", "Phone camera", "http://127.0.0.1:47090"},
        {PhoneFeature::files, "files", "Phone files", "http://127.0.0.1:47080"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        // at() throws if the list is shorter than the table, and the size check after the loop
        // catches a list that is longer, so together they prove that the table covers each feature
        // once.
        EXPECT_EQ(PhoneFeature::allCases().at(index++), c.feature);
        EXPECT_EQ(c.feature.id(), c.id);
        EXPECT_EQ(c.feature.rawValue(), c.id);
        EXPECT_EQ(c.feature.serviceTitle(), c.title);
        EXPECT_EQ(c.feature.target(), c.target);
        // Seven characters for the scheme with its slashes, nine for the host, one colon and five
        // digits of port make 22, so there is no trailing slash. servicesFor relies on that form
        // when it compares URLs with their slashes trimmed.
        EXPECT_EQ(c.feature.target().size(), 22u);
        // The text form must lead back to the same feature, so an id that was stored or sent can
        // be turned into its feature again.
        EXPECT_EQ(PhoneFeature::fromRawValue(c.id), c.feature);
    }
    EXPECT_EQ(PhoneFeature::allCases().size(), 3u);
    // The lookup is exact: a capital letter, a trailing space, an empty text or a mere part of a
    // title yields nullopt, not the nearest feature.
    for (const char* text : {"Photos", "CAMERA", "", "files ", "phone"})
        EXPECT_EQ(PhoneFeature::fromRawValue(text), std::nullopt) << text;
}

} // namespace
