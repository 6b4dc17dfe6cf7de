/*
 * Holds text as UTF-16LE bytes in one heap block that reading, writing and seeking share. Size,
 * capacity and position count bytes, and the position stays between 0 and the size, which Read and
 * Write rely on.
 */
#include "vokwidestringstream.h"

#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelpo {

namespace {
constexpr int64_t kEmptyTextCapacity = 32768;
}

TWideStringStream::TWideStringStream(std::string_view text) {
    if (text.empty()) {
        reserve(kEmptyTextCapacity);
        return;
    }
    const std::string bytes = Utf8ToUtf16LE(text);
    reserve(static_cast<int64_t>(bytes.size()));
    std::memcpy(buffer_, bytes.data(), bytes.size());
    size_ = static_cast<int64_t>(bytes.size());
    // Left at the end, so a Write appends; reading the text back needs a Seek first.
    position_ = size_;
}

TWideStringStream::~TWideStringStream() {
    std::free(buffer_);
}

void TWideStringStream::reserve(int64_t capacity) {
    if (capacity <= capacity_)
        return;
    void *grown = std::realloc(buffer_, static_cast<size_t>(capacity));
    // A failed realloc leaves the old block allocated, so buffer_ must keep pointing to it until
    // this check passes.
    if (grown == nullptr)
        throw std::bad_alloc();
    buffer_ = static_cast<char *>(grown);
    std::memset(buffer_ + capacity_, 0, static_cast<size_t>(capacity - capacity_));
    capacity_ = capacity;
}

// The view points into the buffer, so growing or freeing the block invalidates it.
std::string_view TWideStringStream::Bytes() const {
    return size_ == 0 ? std::string_view() : std::string_view(buffer_, static_cast<size_t>(size_));
}

void TWideStringStream::SetSize(int64_t n) {
    if (n <= 0) {
        std::free(buffer_);
        buffer_ = nullptr;
        size_ = capacity_ = position_ = 0;
        return;
    }
    // Here n counts two-byte units, unlike Read and Write: SetSize(5) gives 10 bytes.
    const int64_t bytes = 2 * n;
    reserve(bytes);
    size_ = bytes;
    if (position_ > size_)
        position_ = size_;
}

int64_t TWideStringStream::Read(void *buffer, int64_t count) {
    const int64_t n = std::min(count, size_ - position_);
    if (n <= 0)
        return 0;
    std::memcpy(buffer, buffer_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TWideStringStream::Write(const void *buffer, int64_t count) {
    KELPO_ASSERT(count >= 0, kelpoMsgText(msg65138));
    // Overwrites first, then grows by the excess: size 10, position 8, count 6 gives grow 4 and
    // size 14.
    if (position_ + count > size_) {
        const int64_t grow = position_ + count - size_;
        KELPO_ASSERT(grow >= 0, kelpoMsgText(msg65138));
        reserve(size_ + grow);
        size_ += grow;
    }
    if (count > 0)
        std::memcpy(buffer_ + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int64_t TWideStringStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t p = position_;
    switch (origin) {
    case soBeginning:
        p = offset;
        break;
    case soCurrent:
        p = position_ + offset;
        break;
    case soEnd:
        // The offset counts backwards from the end: size 10 and offset 4 give position 6.
        p = size_ - offset;
        break;
    }
    position_ = std::clamp<int64_t>(p, 0, size_);
    return position_;
}

std::string StreamMD5Hex(TWideStringStream &stream) {
    stream.Seek(0, soBeginning);
    // Bytes covers the whole content whatever the position; the caller's position is not restored
    // afterwards.
    std::string digest = StreamMD5Hex(stream.Bytes());
    stream.Seek(stream.Size(), soBeginning);
    return digest;
}

} // namespace kelpo
