/*
 * Converts between ISO 8601 text and system_clock time points. Parsing walks a string_view from
 * left to right: each helper that matches drops what it read from the front, so the order of the
 * calls is the grammar. The zone offset is then taken off to give UTC, and text that doesn't fit
 * yields nullopt. Formatting goes the other way, always in UTC and without the fraction.
 */
#include "platform/Iso8601.hpp"

#include <cstdio>

namespace platform::iso8601 {

namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits.
bool digits(std::string_view& text, size_t count, int& value) {
    if (text.size() < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // The view moves only after a full match; on failure the text stays as it was, though value
    // may hold a partial number.
    text.remove_prefix(count);
    return true;
}

bool literal(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

} // namespace

std::optional<system_clock::time_point> parse(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (!digits(text, 4, year) || !literal(text, '-') || !digits(text, 2, month) || !literal(text, '-') ||
        !digits(text, 2, day) || !literal(text, 'T') || !digits(text, 2, hour) || !literal(text, ':') ||
        !digits(text, 2, minute) || !literal(text, ':') || !digits(text, 2, second))
        return std::nullopt;
    // A leap second (:60) and hour 24 are refused here.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month lacks, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;

    nanoseconds fraction{0};
    if (literal(text, '.')) {
        // Digits beyond nanoseconds are read and dropped.
        int64_t scale = 100'000'000;
        size_t count = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            // ".25" adds 200,000,000 and then 50,000,000 ns. After nine digits scale is 0, so
            // later ones add nothing.
            fraction += nanoseconds((text.front() - '0') * scale);
            scale /= 10;
            text.remove_prefix(1);
            ++count;
        }
        if (count == 0) return std::nullopt;
    }

    minutes offset{0};
    if (literal(text, 'Z')) {
    } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        int sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
        int offsetHours, offsetMinutes;
        if (!digits(text, 2, offsetHours)) return std::nullopt;
        literal(text, ':'); // +01:00 is read as well as +0100
        if (!digits(text, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
        // East of UTC is positive and gets subtracted below: 12:00:00+0200 has offset 120 and
        // becomes 10:00:00 UTC.
        offset = minutes(sign * (offsetHours * 60 + offsetMinutes));
    } else {
        return std::nullopt;
    }
    if (!text.empty()) return std::nullopt;

    // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a time outside that can't be
    // held, and converting it would overflow.
    const auto whole = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
    // The spare second leaves room for the fraction, which is added after the range check and is
    // always under one second.
    constexpr auto latest = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
    if (whole.time_since_epoch() > latest || whole.time_since_epoch() < -latest) return std::nullopt;
    return time_point_cast<system_clock::duration>(whole) + duration_cast<system_clock::duration>(fraction);
}

std::string format(system_clock::time_point time) {
    // floor rounds towards the past, so half a second before 1970 gives 1969-12-31T23:59:59Z;
    // truncation would give 1970.
    auto secs = floor<seconds>(time);
    auto dayPoint = floor<days>(secs);
    year_month_day date(dayPoint);
    hh_mm_ss clock(secs - dayPoint);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buffer;
}

} // namespace platform::iso8601
