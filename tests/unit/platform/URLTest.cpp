/*
 * Checks how URL text is taken apart, escaped, resolved against a base and matched to a domain.
 * Parsing returns an optional, so the tests assert that a URL exists before they read its parts,
 * and text that can't be accepted must give nothing. Most tests are tables of input and expected
 * result, with the input printed on failure.
 */
#include "platform/URL.hpp"

#include <gtest/gtest.h>

using platform::URL;

namespace {

TEST(URL, PartsAndOrigin) {
    // The host keeps the case it was written in, while the origin is lower-cased so that equal
    // origins compare equal. A missing port becomes 443 for https, an empty string for the custom
    // scheme and "0" for file.
    const struct {
        const char* text;
        const char* scheme;
        const char* host;
        URL::Origin origin;
    } cases[] = {
        {"HTTPS://user:pw@Relay.Example:8443/x?y", "https", "Relay.Example", {"https", "relay.example", "8443"}},
        {"http://127.0.0.1:5000/", "http", "127.0.0.1", {"http", "127.0.0.1", "5000"}},
        {"http://[::1]:80/", "http", "::1", {"http", "::1", "80"}},
        {"https://relay.example", "https", "relay.example", {"https", "relay.example", "443"}},
        {"arvex://signin?code=1", "arvex", "signin", {"arvex", "signin", ""}},
        {"file:///etc/passwd", "file", "", {"file", "", "0"}},
    };
    for (const auto& c : cases) {
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->origin(), c.origin) << c.text;
    }
    // No authority, a broken IPv6 host, and characters that could end a header line.
    for (const char* text :
         {"", "arvex:signin", "relay.example/x", "http://[::1/x", "http://a b/", "http://x/\r\nX: y"})
        EXPECT_FALSE(URL::parse(text)) << text;
}

TEST(URL, QueryItemsAndEscaping) {
    const auto url = URL::parse("arvex://signin?state=x&code=a%2Bb+c&code=second&flag#code=frag");
    ASSERT_TRUE(url);
    const auto items = url->queryItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 4u);
    // %2B decodes to a plus and a literal plus stays one, so "a%2Bb+c" gives "a+b+c" with no
    // space. Repeated names are kept in order, and the fragment's code=frag is not an item.
    EXPECT_EQ((*items)[1], (URL::QueryItem{"code", "a+b+c"}));
    EXPECT_EQ((*items)[2], (URL::QueryItem{"code", "second"}));
    EXPECT_EQ((*items)[3], (URL::QueryItem{"flag", std::nullopt}));
    // Without a question mark there is no list at all, which differs from an empty list.
    EXPECT_FALSE(URL::parse("arvex://signin")->queryItems());
    // One malformed escape rejects the whole query.
    EXPECT_FALSE(URL::queryItems("code=%zz"));
    EXPECT_FALSE(URL::queryItems("code=%2"));
    // Empty pieces between ampersands are dropped, so just "a" with an empty value remains.
    EXPECT_EQ(URL::queryItems("&&a=&")->size(), 1u);

    EXPECT_EQ(URL::encodeQuery({{"code", "a&b=c#d e/+"}, {"k", ""}}), "code=a%26b%3Dc%23d%20e%2F%2B&k=");
    // Slashes stay as separators, and a percent sign is itself escaped, so the input is taken as
    // plain text and not as already encoded.
    EXPECT_EQ(URL::encodePath("v1/a?b#c d%é"), "v1/a%3Fb%23c%20d%25%C3%A9");
    EXPECT_EQ(URL::percentDecode("%C3%A9%2f+"), "é/+");
}

TEST(URL, ResolvesReferencesAgainstABase) {
    // The trailing slash matters: "transfer/1" lands below /v2/, and "../x" climbs out of it.
    const auto base = URL::parse("https://relay.example/v2/");
    ASSERT_TRUE(base);
    const struct {
        const char* reference;
        std::optional<std::string> resolved;
    } cases[] = {
        {"transfer/1", "https://relay.example/v2/transfer/1"},
        {"/transfer/1", "https://relay.example/transfer/1"},
        {"../x?sig=1", "https://relay.example/x?sig=1"},
        {"//cdn.example/x", "https://cdn.example/x"},
        {"http://127.0.0.1:4000/t/1", "http://127.0.0.1:4000/t/1"},
        {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
        {"", std::nullopt},
        {"http://[::1/x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto resolved = base->resolving(c.reference);
        EXPECT_EQ(resolved ? std::optional(resolved->string()) : std::nullopt, c.resolved) << c.reference;
    }
}

TEST(URL, DomainMatching) {
    EXPECT_TRUE(URL::isWithin("arvex.example", "arvex.example"));
    EXPECT_TRUE(URL::isWithin("Files.ARVEX.example", "arvex.example"));
    // A leading dot on the domain is ignored, as is case.
    EXPECT_TRUE(URL::isWithin("files.arvex.example", ".Arvex.Example"));
    // A suffix counts only from a label boundary, so "notarvex.example" is not within
    // "arvex.example".
    EXPECT_FALSE(URL::isWithin("notarvex.example", "arvex.example"));
    EXPECT_FALSE(URL::isWithin("arvex.example.evil", "arvex.example"));
    EXPECT_FALSE(URL::isWithin("example", "arvex.example"));
    EXPECT_FALSE(URL::isWithin("anything", ""));
}

} // namespace
