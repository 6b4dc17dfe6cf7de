// A byte stream over the UTF-16LE bytes of a text. Article fingerprints are computed over these
// bytes so that they match those of other installations.
#pragma once

#include "kelpo_extclasses.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelpo {

class TWideStringStream : public TStream {
public:
    // Empty text: a zero-filled buffer of 32768 bytes, size 0. Else exactly the UTF-16LE bytes of the
    // (UTF-8) text, with the position at the end: seek to 0 before reading.
    explicit TWideStringStream(std::string_view text = std::string_view());
    ~TWideStringStream() override;
    TWideStringStream(const TWideStringStream &) = delete;
    TWideStringStream &operator=(const TWideStringStream &) = delete;

    // n counts UTF-16 characters: the size becomes 2n bytes; 0 frees the buffer.
    void SetSize(int64_t n) override;
    int64_t Read(void *buffer, int64_t count) override;
    int64_t Write(const void *buffer, int64_t count) override;
    // From the end the position becomes size minus offset; the result is clamped to 0 .. size.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }

    int64_t Capacity() const { return capacity_; }
    // The bytes of the stream (size bytes).
    std::string_view Bytes() const;

private:
    void reserve(int64_t capacity);

    char *buffer_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
    int64_t position_ = 0;
};

// StreamMD5Hex over the whole content, read from position 0.
std::string StreamMD5Hex(TWideStringStream &stream);

} // namespace kelpo
