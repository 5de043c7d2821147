/*
 * Splits URLs into parts with libcurl and encodes or decodes the text that goes into them. parse()
 * fills every field of a URL from one short-lived handle, and resolving() lets libcurl combine two
 * texts and then parses the outcome again. Query text is cut at "&" and "=" before it is decoded,
 * so an escaped separator stays inside its name or value. Failures come back as an empty optional,
 * except that running out of memory while escaping or unescaping throws.
 */
#include "platform/URL.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform {

namespace {

// The one owner of a libcurl URL handle.
class URLHandle {
  public:
    URLHandle() : handle_(curl_url()) {}
    explicit operator bool() const { return handle_ != nullptr; }

    // Also false when the handle could not be allocated, so callers test only this result. On a
    // handle that already holds a URL, a relative text is resolved against it, which resolving()
    // relies on. The flag admits schemes libcurl cannot transfer.
    bool set(std::string_view text) {
        return handle_ && curl_url_set(handle_.get(), CURLUPART_URL, std::string(text).c_str(),
                                       CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle_.get(), part, &value, flags) != CURLUE_OK || !value) {
            curl_free(value);
            return std::nullopt;
        }
        // libcurl allocated the text, so it is copied and then released with curl_free.
        std::string text(value);
        curl_free(value);
        return text;
    }

  private:
    struct Free {
        void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
    };
    std::unique_ptr<CURLU, Free> handle_;
};

struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// Independent of the locale, unlike tolower; bytes outside A to Z stay unchanged.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// RFC 3986 pchar without the percent sign, plus the segment separator.
bool isPathCharacter(char c) {
    return isUnreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
           c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

// curl_easy_escape keeps exactly the unreserved characters; the handle argument is unused.
std::string escaped(std::string_view text) {
    // A length of 0 tells libcurl to measure the text with strlen, which a string_view need not
    // support.
    if (text.empty()) return {};
    std::unique_ptr<char, CurlText> out(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    if (!out) throw std::bad_alloc();
    return out.get();
}

std::optional<URL::QueryItem> queryItem(std::string_view item) {
    const auto equals = item.find('=');
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c". Without one, the npos length takes
    // the whole item as the name. "a=" has an empty value, "a" has none.
    auto name = URL::percentDecode(item.substr(0, equals));
    if (!name) return std::nullopt;
    URL::QueryItem parsed{std::move(*name), std::nullopt};
    if (equals != std::string_view::npos) {
        parsed.value = URL::percentDecode(item.substr(equals + 1));
        if (!parsed.value) return std::nullopt;
    }
    return parsed;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    URLHandle handle;
    if (!handle.set(text)) return std::nullopt;
    auto whole = handle.get(CURLUPART_URL);
    auto scheme = handle.get(CURLUPART_SCHEME);
    if (!whole || !scheme) return std::nullopt;

    URL url;
    url.text_ = std::move(*whole);
    url.scheme_ = lowerASCII(std::move(*scheme));
    url.host_ = handle.get(CURLUPART_HOST).value_or("");
    // "[::1]" becomes "::1".
    if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']')
        url.host_ = url.host_.substr(1, url.host_.size() - 2);
    url.path_ = handle.get(CURLUPART_PATH).value_or("");
    url.query_ = handle.get(CURLUPART_QUERY);
    url.origin_ =
        Origin{url.scheme_, lowerASCII(url.host_), handle.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
    return url;
}

std::optional<URL> URL::resolving(std::string_view reference) const {
    if (reference.empty()) return std::nullopt;
    URLHandle handle;
    if (!handle.set(text_) || !handle.set(reference)) return std::nullopt;
    auto resolved = handle.get(CURLUPART_URL);
    if (!resolved) return std::nullopt;
    return parse(*resolved);
}

std::optional<std::vector<URL::QueryItem>> URL::queryItems() const {
    if (!query_) return std::nullopt;
    return queryItems(*query_);
}

std::optional<std::vector<URL::QueryItem>> URL::queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    while (true) {
        const auto end = query.find('&');
        const auto item = query.substr(0, end);
        if (!item.empty()) {
            auto parsed = queryItem(item);
            if (!parsed) return std::nullopt;
            items.push_back(std::move(*parsed));
        }
        // Must come before the removal: npos + 1 wraps to 0, so the last item would be read
        // forever.
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return items;
}

std::string URL::encodeQuery(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string result;
    for (const auto& [name, value] : items) {
        // Each item adds at least "=", so the result is non-empty after the first one even if its
        // name is empty.
        if (!result.empty()) result.push_back('&');
        result += escaped(name);
        result.push_back('=');
        result += escaped(value);
    }
    return result;
}

// Takes an unescaped path: "%" is itself escaped, so "a%20b" becomes "a%2520b".
std::string URL::encodePath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(path.size());
    for (char c : path) {
        if (isPathCharacter(c)) {
            result.push_back(c);
            continue;
        }
        // A plain char may be negative, which would give a wrong table index. Byte 0xC3 splits
        // into 12 and 3 and becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        result.push_back('%');
        result.push_back(digits[byte >> 4]);
        result.push_back(digits[byte & 0xF]);
    }
    return result;
}

std::optional<std::string> URL::percentDecode(std::string_view text) {
    // libcurl leaves a broken escape as it is; a value that was not written as one is refused.
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
        // In "%4" the escape starts at 0 and 0 + 2 reaches the size, so it is refused before any
        // digit is read past the end.
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    }
    if (text.empty()) return std::string();
    int length = 0;
    std::unique_ptr<char, CurlText> out(
        curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
    if (!out) throw std::bad_alloc();
    // The explicit length keeps a zero byte decoded from "%00", where a C string would stop.
    return std::string(out.get(), static_cast<std::size_t>(length));
}

bool URL::isWithin(std::string_view host, std::string_view domain) {
    if (domain.starts_with('.')) domain.remove_prefix(1);
    if (domain.empty() || host.empty()) return false;
    const std::string h = lowerASCII(std::string(host));
    const std::string d = lowerASCII(std::string(domain));
    if (h == d) return true;
    // The longer-than test keeps the index from wrapping. For "a.b.example" in "b.example" it is
    // 11 - 9 - 1 = 1, the dot; for "xb.example" it is 0, an "x", so that host is outside.
    return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

} // namespace platform
