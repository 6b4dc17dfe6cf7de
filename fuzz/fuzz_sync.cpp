// The synchronisation file: a gzip archive is unpacked first, any other input is read as its text.
#include "kelpo_sync.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kelpo;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    try {
        std::string text;
        if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b)
            text = UnpackSyncArchive(input);
        else
            text.assign(input);
        TSyncFileReader reader(text);
        TSyncLine line;
        int64_t lines = 0;
        while (reader.Next(line))
            ++lines;
        if (lines != reader.LineCount())
            __builtin_trap();
    } catch (const std::exception &) {
    }
    return 0;
}
