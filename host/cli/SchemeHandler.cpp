/*
 * Registers this program as the desktop's handler for the sign-in callback and takes that
 * registration back. install() writes a desktop entry that can also remember which application was
 * the default before. unregister() edits the user's mimeapps.list and puts a remembered
 * application back in front. Since replacedDefault() reads the installed entry, it has to be
 * called before remove() deletes it. GLib parses both kinds of file, and changes are written as
 * whole files.
 */
#include "host/cli/SchemeHandler.hpp"

#include "host/cli/CommandSupport.hpp"

#include "host/common/HostError.hpp"

#include "platform/Files.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <regex>

namespace zinth::cli {

namespace {

// A private key in our own desktop entry: entry() writes it and replacedDefault() reads it back.
constexpr const char* replacedKey = "X-Zinth-Replaced-Default";
constexpr const char* defaultsGroup = "Default Applications";
constexpr const char* addedGroup = "Added Associations";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The file as GLib reads desktop files; empty (but usable) when it is missing or unreadable.
KeyFile load(const std::filesystem::path& path, bool* read = nullptr) {
    KeyFile file(g_key_file_new());
    // Comments and translations are kept because unregister() writes the loaded file back whole,
    // and they would otherwise vanish from the user's file.
    const bool loaded = g_key_file_load_from_file(
        file.get(), path.c_str(), GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr);
    if (read) *read = loaded;
    return file;
}

std::optional<std::string> stringAt(GKeyFile* file, const char* group, const char* key) {
    // GLib hands over a newly allocated string, or null when the group or key is missing, so it is
    // copied and freed here.
    gchar* value = g_key_file_get_string(file, group, key, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    return text;
}

// A list value of mimeapps.list: "a.desktop;b.desktop;".
std::vector<std::string> listAt(GKeyFile* file, const char* group, const char* key) {
    std::vector<std::string> list;
    gsize length = 0;
    gchar** values = g_key_file_get_string_list(file, group, key, &length, nullptr);
    if (!values) return list;
    for (gsize i = 0; i < length; ++i)
        if (*values[i]) list.emplace_back(values[i]);
    g_strfreev(values);
    return list;
}

void setList(GKeyFile* file, const char* group, const char* key, const std::vector<std::string>& list) {
    // An empty list removes the key, so no entry with an empty value stays behind.
    if (list.empty()) {
        g_key_file_remove_key(file, group, key, nullptr);
        return;
    }
    // These pointers borrow from `list`, which outlives the call; GLib copies the strings into the
    // key file.
    std::vector<const gchar*> values;
    for (const auto& value : list)
        values.push_back(value.c_str());
    g_key_file_set_string_list(file, group, key, values.data(), values.size());
}

// Only a plain desktop ID is remembered and written back: nothing that could change what the
// files say beyond naming an application.
bool plainDesktopID(const std::string& id) {
    // The whole ID has to match, so "org.app.desktop" passes, while a space, a slash, a semicolon
    // or a line break fails, as does a leading dot or dash.
    static const std::regex form(R"([A-Za-z0-9_][A-Za-z0-9._+-]*\.desktop)");
    return id.size() < 256 && std::regex_match(id, form);
}

} // namespace

std::filesystem::path SchemeHandler::applicationsFolder() {
    return platform::files::dataHome() / "applications";
}

std::string SchemeHandler::execArgument(std::string_view argument) {
    // A line break would end the Exec line and start another key, and no quoting below can carry
    // one, so such a value is refused.
    for (char c : argument) {
        if (c == '\n' || c == '\r' || c == '\0') {
            throw host::UsageError("A setting contains a line break and can't be written into the desktop entry.");
        }
    }
    static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty argument needs quotes too, or it would disappear from the command line.
    const bool needsQuotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (needsQuotes) quoted += '"';
    for (char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needsQuotes) quoted += '"';
    // Field codes start with "%", and the value as a whole is an escaped string.
    std::string escaped;
    // Second layer, applied to the quoted text: a$b was quoted as "a\$b" and now becomes "a\\$b",
    // which the reader of the entry undoes in reverse order. 50% needs no quotes and becomes 50%%.
    for (char c : quoted) {
        if (c == '%')
            escaped += "%%";
        else if (c == '\\')
            escaped += "\\\\";
        else
            escaped += c;
    }
    return escaped;
}

std::string SchemeHandler::entry(const std::filesystem::path& program, const std::optional<std::string>& replaced) {
    std::string exec;
    const auto settings = forwardedSettings();
    if (!settings.empty()) {
        // The settings are passed through env because the desktop starts the handler without the
        // environment of the terminal that installed it.
        exec = "env";
        for (const auto& setting : settings)
            exec += " " + execArgument(setting);
        exec += " ";
    }
    // %u is appended without execArgument(), which would double the percent sign and stop the
    // desktop from putting the address there.
    exec += execArgument(program.string()) + " signin --callback %u";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zinth sign-in\n"
           "Comment=Finishes signing in to Arvex for Zinth phone drives\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(mimeType) + ";\n" +
           (replaced && plainDesktopID(*replaced) ? std::string(replacedKey) + "=" + *replaced + "\n" : "");
}

std::filesystem::path SchemeHandler::install(const std::filesystem::path& program,
                                             const std::optional<std::string>& replaced) {
    const auto folder = applicationsFolder();
    platform::files::createDirectories(folder, 0755);
    const auto file = folder / desktopID;
    // The entry text is built before anything is written, so a setting that execArgument() refuses
    // leaves an existing entry as it was.
    platform::files::writeAtomically(file, entry(program, replaced), 0644);
    return file;
}

bool SchemeHandler::remove() {
    std::error_code ignored;
    // False both when there was no entry and when removing it failed.
    return std::filesystem::remove(applicationsFolder() / desktopID, ignored);
}

std::filesystem::path SchemeHandler::associationsFile() {
    return platform::files::configHome() / "mimeapps.list";
}

std::optional<std::string> SchemeHandler::currentDefault() {
    const auto file = load(associationsFile());
    const auto list = listAt(file.get(), defaultsGroup, mimeType);
    if (list.empty()) return std::nullopt;
    // The first application in the list is the preferred one; later ones are alternatives.
    return list.front();
}

std::optional<std::string> SchemeHandler::replacedDefault() {
    const auto file = load(applicationsFolder() / desktopID);
    auto replaced = stringAt(file.get(), "Desktop Entry", replacedKey);
    // Our own ID is rejected as well, since restoring it would make this program its own
    // predecessor. The form is checked again because the file may have been edited since.
    if (!replaced || !plainDesktopID(*replaced) || *replaced == desktopID) return std::nullopt;
    return replaced;
}

bool SchemeHandler::unregister(const std::optional<std::string>& replaced) {
    const auto path = associationsFile();
    bool read = false;
    const auto file = load(path, &read);
    // load() gives an empty key file on failure, and writing that back would wipe the user's other
    // associations.
    if (!read) return false;
    bool changed = false;
    auto defaults = listAt(file.get(), defaultsGroup, mimeType);
    // Only while we are still the first choice is the former default restored. With ours, b, c in
    // the list and c remembered, the result is c, b.
    if (!defaults.empty() && defaults.front() == desktopID) {
        std::erase(defaults, std::string(desktopID));
        if (replaced && plainDesktopID(*replaced)) {
            // Taken out first so that it does not appear twice once it is put in front.
            std::erase(defaults, *replaced);
            defaults.insert(defaults.begin(), *replaced);
        }
        setList(file.get(), defaultsGroup, mimeType, defaults);
        changed = true;
    } else if (std::erase(defaults, std::string(desktopID)) > 0) {
        // Someone chose another program since; only our name goes.
        setList(file.get(), defaultsGroup, mimeType, defaults);
        changed = true;
    }
    // The added associations are a separate list and may name us even when the defaults don't;
    // nothing is restored there.
    auto added = listAt(file.get(), addedGroup, mimeType);
    if (std::erase(added, std::string(desktopID)) > 0) {
        setList(file.get(), addedGroup, mimeType, added);
        changed = true;
    }
    // Without a change the file is not rewritten, so its layout and timestamp stay as they are.
    if (!changed) return false;
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    const std::string text(data ? data : "", data ? length : 0);
    g_free(data);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // The atomic write is given the file's present permissions, so a user's 0600 stays 0600; 0644
    // is used only when they can't be read.
    const mode_t mode = error ? 0644 : static_cast<mode_t>(status.permissions() & std::filesystem::perms::all);
    platform::files::writeAtomically(path, text, mode);
    return true;
}

} // namespace zinth::cli
