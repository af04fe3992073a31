// The stream class shared by files and blobs, and the blob's byte buffer.
#pragma once

#include <sqstdio.h>

#include <cstdlib>
#include <cstring>

#define SQSTD_FILE_TYPE_TAG ((SQUnsignedInteger)(SQSTD_STREAM_TYPE_TAG | 0x00000001))
#define SQSTD_BLOB_TYPE_TAG ((SQUnsignedInteger)(SQSTD_STREAM_TYPE_TAG | 0x00000002))

namespace sqstd {

// Declares a class `name` derived from the shared `stream` class (kept in the
// registry under reg_name), with the given methods and the type tag, and adds it
// and the global functions to the table on top of the stack.
SQRESULT declareStream(HSQUIRRELVM v, const SQChar* name, SQUserPointer typetag, const SQChar* regName,
    const SQRegFunction* methods, const SQRegFunction* globals);

// A growable byte buffer with a read/write position. Length and capacity are
// separate: resize() changes the capacity and only ever shortens the length.
class Blob : public SQStream {
public:
    // Sizes beyond this are refused rather than risk overflowing size arithmetic.
    static constexpr SQInteger kMaxSize = (SQInteger)1 << 48;

    explicit Blob(SQInteger size)
    {
        if (size < 0 || size > kMaxSize)
            return;
        m_buf = static_cast<unsigned char*>(std::calloc((size_t)size + 1, 1));
        if (m_buf) {
            m_size = size;
            m_allocated = size;
        }
    }
    ~Blob() override { std::free(m_buf); }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    SQInteger Write(void* buffer, SQInteger size) override
    {
        if (size <= 0 || !m_buf || size > kMaxSize - m_ptr)
            return 0;
        if (m_ptr + size > m_size && !growTo(m_ptr + size))
            return 0;
        std::memcpy(m_buf + m_ptr, buffer, (size_t)size);
        m_ptr += size;
        return size;
    }
    SQInteger Read(void* buffer, SQInteger size) override
    {
        if (size <= 0 || !m_buf)
            return 0;
        SQInteger n = size;
        if (m_ptr + size > m_size) {
            if (m_size - m_ptr <= 0)
                return 0;
            n = m_size - m_ptr;
        }
        std::memcpy(buffer, m_buf + m_ptr, (size_t)n);
        m_ptr += n;
        return n;
    }
    // Sets the capacity; the length is cut when it exceeds the new capacity.
    bool Resize(SQInteger n)
    {
        if (n < 0 || n > kMaxSize)
            return false;
        if (n != m_allocated) {
            auto* newBuf = static_cast<unsigned char*>(std::calloc((size_t)n + 1, 1));
            if (!newBuf)
                return false;
            if (m_buf)
                std::memcpy(newBuf, m_buf, (size_t)(m_size < n ? m_size : n));
            std::free(m_buf);
            m_buf = newBuf;
            m_allocated = n;
            if (m_size > m_allocated)
                m_size = m_allocated;
            if (m_ptr > m_allocated)
                m_ptr = m_allocated;
        }
        return true;
    }
    SQInteger Seek(SQInteger offset, SQInteger origin) override
    {
        SQInteger base;
        switch (origin) {
        case SQ_SEEK_SET: base = 0; break;
        case SQ_SEEK_CUR: base = m_ptr; break;
        case SQ_SEEK_END: base = m_size; break;
        default: return -1;
        }
        SQInteger target;
        if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > m_size)
            return -1;
        m_ptr = target;
        return 0;
    }
    bool IsValid() override { return m_buf != nullptr; }
    bool EOS() override { return m_ptr == m_size; }
    SQInteger Flush() override { return 0; }
    SQInteger Tell() override { return m_ptr; }
    SQInteger Len() override { return m_size; }
    unsigned char* GetBuf() { return m_buf; }

private:
    // Makes the length `size`, doubling the capacity when it must grow.
    bool growTo(SQInteger size)
    {
        if (size > m_allocated) {
            SQInteger want = m_size * 2 > size ? m_size * 2 : size;
            if (want > kMaxSize)
                want = size;
            if (!Resize(want))
                return false;
        }
        m_size = size;
        return true;
    }

    unsigned char* m_buf = nullptr;
    SQInteger m_size = 0;
    SQInteger m_allocated = 0;
    SQInteger m_ptr = 0;
};

} // namespace sqstd
