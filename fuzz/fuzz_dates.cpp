// The date readers of feeds and of the synchronisation file, on any text.
#include "kelpo_Utilities.h"
#include "kelpo_sync.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// Any exception a reader throws is an accepted answer to bad text, so what remains to be found is
// crashes and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    using namespace kelpo;
    double offset = 0;
    std::string zone;
    // Each reader has its own try block, so a text refused by one still reaches the others.
    try {
        const TDateTime t = ParseW3CDateTime(text, offset, zone);
        ApplyZoneOffset(zone, t, offset);
        FormatIsoDateTime(t);
    } catch (const std::exception &) {
    }
    // offset and zone are not reset: this parse starts with whatever the W3C reader left in them.
    try {
        const TDateTime t = ParseRfc822DateTime(text, offset, zone);
        ApplyZoneOffset(zone, t, offset);
        FormatRfc822DateTime(t, 0);
    } catch (const std::exception &) {
    }
    try {
        uint16_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, msec = 0;
        std::string rest;
        SplitRfc822Date(text, day, month, year, hour, minute, second, msec, rest);
    } catch (const std::exception &) {
    }
    try {
        ParseRfc822Zone(text);
    } catch (const std::exception &) {
    }
    try {
        ParseSimpleDateTime(text);
    } catch (const std::exception &) {
    }
    try {
        Tkelpo_sync::ParseSyncDate(text);
    } catch (const std::exception &) {
    }
    // libFuzzer expects 0 from a normal run.
    return 0;
}
