// The io library: the `file` stream class, stdin/stdout/stderr, and loading,
// running and writing script and bytecode files.
#include <sqstdio.h>

#include "sqstdinternal.h"
#include "sqstdstream.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr SQUnsignedInteger kFileTag = SQSTD_FILE_TYPE_TAG;

// How long one wait for a pipe or a terminal lasts before the stop request is
// looked at again.
constexpr int kWaitStepMs = 20;

// Whether bytes of f wait in its stdio buffer: a read then takes them without
// asking the system.
bool hasBuffered(FILE* f)
{
#ifdef __GLIBC__
    return f->_IO_read_ptr < f->_IO_read_end;
#else
    (void)f;
    return false;
#endif
}

// Reads of a file that is not a regular one can wait for ever: a pipe without
// data, a terminal. (Where the stdio buffer cannot be looked into, such a wait
// could miss what the buffer holds: reads there block as before.)
bool readsMayWait(SQFILE handle)
{
#ifdef __GLIBC__
    struct stat st;
    FILE* f = (FILE*)handle;
    return f && __freadable(f) && fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode);
#else
    (void)handle;
    return false;
#endif
}

// Waits until fd has data, its end or an error, looking at v's stop request
// every kWaitStepMs; false when a stop request ended the wait.
bool waitReadable(HSQUIRRELVM v, int fd)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kWaitStepMs);
        if (r > 0 || (r < 0 && errno != EINTR))
            return true; // the read tells what there is
        if (SQ_FAILED(sq_checkinterrupt(v)))
            return false;
    }
}

class File : public SQStream {
public:
    File(SQFILE handle, bool owns) : m_handle(handle), m_owns(owns), m_waits(readsMayWait(handle)) {}
    ~File() override { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void Close()
    {
        // A file we do not own (stdout, a host's FILE*) stays open and usable.
        if (m_handle && m_owns) {
            sqstd_fclose(m_handle);
            m_handle = nullptr;
            m_owns = false;
        }
    }
    SQInteger Read(void* buffer, SQInteger size) override { return sqstd_fread(buffer, 1, size, m_handle); }
    // A pipe or a terminal gives what it has without waiting again, and waits
    // for its first byte only in steps that look at the stop request.
    SQInteger ReadFor(HSQUIRRELVM v, void* buffer, SQInteger size) override
    {
        if (!m_waits || !m_handle || size <= 0)
            return Read(buffer, size);
        FILE* f = (FILE*)m_handle;
        auto* out = static_cast<unsigned char*>(buffer);
        SQInteger n = 0;
        while (n < size) {
            if (!hasBuffered(f)) {
                if (n > 0)
                    break;
                if (!waitReadable(v, fileno(f)))
                    return SQSTD_READ_STOPPED;
            }
            const int c = getc_unlocked(f);
            if (c == EOF)
                break;
            out[n++] = (unsigned char)c;
        }
        return n;
    }
    SQInteger Write(void* buffer, SQInteger size) override { return sqstd_fwrite(buffer, 1, size, m_handle); }
    SQInteger Flush() override { return sqstd_fflush(m_handle); }
    SQInteger Tell() override { return sqstd_ftell(m_handle); }
    SQInteger Len() override
    {
        SQInteger prev = Tell();
        Seek(0, SQ_SEEK_END);
        SQInteger size = Tell();
        Seek(prev, SQ_SEEK_SET);
        return size;
    }
    SQInteger Seek(SQInteger offset, SQInteger origin) override { return sqstd_fseek(m_handle, offset, origin); }
    bool IsValid() override { return m_handle != nullptr; }
    bool EOS() override { return Tell() == Len(); }
    SQFILE GetHandle() { return m_handle; }

private:
    SQFILE m_handle;
    bool m_owns;
    bool m_waits;
};

// The open(2) flags of an fopen mode ("r", "w+", "ab", "wx" ...) and the mode
// for fdopen; false for a mode that fopen refuses.
bool openFlags(const char* mode, int* flags, char fdMode[3])
{
    const bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': *flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return false;
    }
    if (mode[0] != 'r' && strchr(mode, 'x'))
        *flags |= O_EXCL;
    fdMode[0] = mode[0];
    fdMode[1] = plus ? '+' : '\0';
    fdMode[2] = '\0';
    return true;
}

// fopen without a FIFO's wait for its other end: a reader's open returns at
// once (its reads wait, File::ReadFor), a writer's open waits for the reader in
// steps that look at v's stop request. Null on failure, *stopped set when a
// stop request ended the wait.
SQFILE openFor(HSQUIRRELVM v, const SQChar* name, const SQChar* mode, bool* stopped)
{
    int flags = 0;
    char fdMode[3];
    if (!openFlags(mode, &flags, fdMode))
        return nullptr;
    int fd;
    for (;;) {
        fd = ::open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != ENXIO) // ENXIO: a FIFO without its reader yet
            break;
        if (SQ_FAILED(sq_checkinterrupt(v))) {
            *stopped = true;
            return nullptr;
        }
        const timespec step{0, kWaitStepMs * 1000000L};
        nanosleep(&step, nullptr);
    }
    if (fd < 0)
        return nullptr;
    // From here on it reads and writes as a file opened the usual way.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, fdMode);
    if (!f)
        ::close(fd);
    return (SQFILE)f;
}

SQInteger fileTypeof(HSQUIRRELVM v)
{
    sq_pushstring(v, "file", -1);
    return 1;
}

SQInteger fileReleaseHook(SQUserPointer p, SQInteger)
{
    delete static_cast<File*>(p);
    return 1;
}

SQInteger fileConstructor(HSQUIRRELVM v)
{
    if (SQ_FAILED(sqstd::claimInstance(v, (SQUserPointer)kFileTag, "file", "the file is already constructed")))
        return SQ_ERROR;
    SQFILE handle = nullptr;
    bool owns = true;
    if (sq_gettype(v, 2) == OT_STRING && sq_gettype(v, 3) == OT_STRING) {
        const SQChar* filename = nullptr;
        const SQChar* mode = nullptr;
        sq_getstring(v, 2, &filename);
        sq_getstring(v, 3, &mode);
        bool stopped = false;
        handle = openFor(v, filename, mode, &stopped);
        if (stopped)
            return SQ_ERROR;
        if (!handle)
            return sq_throwerror(v, "cannot open file");
    } else if (sq_gettype(v, 2) == OT_USERPOINTER) {
        owns = sq_gettype(v, 3) != OT_NULL;
        sq_getuserpointer(v, 2, &handle);
    } else {
        return sq_throwerror(v, "wrong parameter");
    }
    File* f = new (std::nothrow) File(handle, owns);
    if (!f || SQ_FAILED(sq_setinstanceup(v, 1, f))) {
        if (f)
            delete f;
        else if (owns)
            sqstd_fclose(handle);
        return sq_throwerror(v, "cannot create file");
    }
    sq_setreleasehook(v, 1, fileReleaseHook);
    return 0;
}

SQInteger fileClose(HSQUIRRELVM v)
{
    File* self = nullptr;
    if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, (SQUserPointer*)&self, (SQUserPointer)kFileTag, SQTrue)) && self)
        self->Close();
    return 0;
}

const SQRegFunction kFileMethods[] = {
    {"constructor", fileConstructor, 3, "x"},
    {"_typeof", fileTypeof, 1, "x"},
    {"close", fileClose, 1, "x"},
    {nullptr, nullptr, 0, nullptr},
};

// Buffered byte source for the compiler.
struct IOBuffer {
    static constexpr SQInteger kSize = 2048;
    unsigned char buffer[kSize];
    SQInteger size = 0;
    SQInteger ptr = 0;
    SQFILE file = nullptr;
};

// Next byte, or -1 at the end of the file.
SQInteger readByte(IOBuffer* io)
{
    if (io->ptr < io->size)
        return io->buffer[io->ptr++];
    io->size = sqstd_fread(io->buffer, 1, IOBuffer::kSize, io->file);
    if (io->size > 0) {
        io->ptr = 1;
        return io->buffer[0];
    }
    io->size = 0;
    return -1;
}

SQInteger lexfeedPlain(SQUserPointer p)
{
    SQInteger c = readByte(static_cast<IOBuffer*>(p));
    return c < 0 ? 0 : c;
}

// UCS-2 / UTF-16 sources are turned into the UTF-8 bytes the compiler reads.
struct WideBuffer {
    IOBuffer io;
    bool bigEndian = false;
    unsigned char pending[4];
    int pendingCount = 0;
    int pendingPos = 0;
    SQInteger lookahead = -1; // a unit read after a high surrogate that did not pair
};

SQInteger readUnit(WideBuffer* w)
{
    if (w->lookahead >= 0) {
        SQInteger unit = w->lookahead;
        w->lookahead = -1;
        return unit;
    }
    SQInteger a = readByte(&w->io);
    if (a < 0)
        return -1;
    SQInteger b = readByte(&w->io);
    if (b < 0)
        return -1;
    return w->bigEndian ? (a << 8) | b : (b << 8) | a;
}

SQInteger lexfeedWide(SQUserPointer p)
{
    auto* w = static_cast<WideBuffer*>(p);
    if (w->pendingPos < w->pendingCount)
        return w->pending[w->pendingPos++];
    SQInteger unit = readUnit(w);
    if (unit <= 0)
        return 0;
    uint32_t cp = (uint32_t)unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        SQInteger low = readUnit(w);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t)(low - 0xDC00);
        } else {
            cp = 0xFFFD;
            w->lookahead = low; // read again next time (-1 at the end stays the end)
        }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
    }
    unsigned char* out = w->pending;
    int n;
    if (cp < 0x80) {
        return (SQInteger)cp;
    } else if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = (unsigned char)(0xF0 | (cp >> 18));
        out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
        out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[3] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    w->pendingCount = n;
    w->pendingPos = 1;
    return out[0];
}

SQInteger fileReadFunc(SQUserPointer file, SQUserPointer buf, SQInteger size)
{
    SQInteger ret = sqstd_fread(buf, 1, size, (SQFILE)file);
    return ret != 0 ? ret : -1;
}

SQInteger fileWriteFunc(SQUserPointer file, SQUserPointer p, SQInteger size)
{
    return sqstd_fwrite(p, 1, size, (SQFILE)file);
}

// The (filename[, printerror]) arguments of loadfile and dofile.
const SQChar* fileArgs(HSQUIRRELVM v, SQBool* printerror)
{
    const SQChar* filename = nullptr;
    sq_getstring(v, 2, &filename);
    *printerror = SQFalse;
    if (sq_gettop(v) >= 3)
        sq_getbool(v, 3, printerror);
    return filename;
}

SQInteger ioLoadfile(HSQUIRRELVM v)
{
    SQBool printerror;
    const SQChar* filename = fileArgs(v, &printerror);
    if (SQ_SUCCEEDED(sqstd_loadfile(v, filename, printerror)))
        return 1;
    return SQ_ERROR;
}

SQInteger ioWriteclosuretofile(HSQUIRRELVM v)
{
    const SQChar* filename = nullptr;
    sq_getstring(v, 2, &filename);
    if (SQ_SUCCEEDED(sqstd_writeclosuretofile(v, filename)))
        return 1;
    return SQ_ERROR;
}

SQInteger ioDofile(HSQUIRRELVM v)
{
    SQBool printerror;
    const SQChar* filename = fileArgs(v, &printerror);
    sq_push(v, 1); // the caller's `this` becomes the script's `this`
    if (SQ_SUCCEEDED(sqstd_dofile(v, filename, SQTrue, printerror)))
        return 1;
    return SQ_ERROR;
}

const SQRegFunction kIoFuncs[] = {
    {"loadfile", ioLoadfile, -2, ".sb"},
    {"dofile", ioDofile, -2, ".sb"},
    {"writeclosuretofile", ioWriteclosuretofile, 3, ".sc"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

extern "C" {

SQFILE sqstd_fopen(const SQChar* filename, const SQChar* mode)
{
    if (!filename || !mode)
        return nullptr;
    return (SQFILE)fopen(filename, mode);
}

SQInteger sqstd_fread(SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file)
{
    if (!file || size <= 0 || count <= 0)
        return 0;
    return (SQInteger)fread(buffer, (size_t)size, (size_t)count, (FILE*)file);
}

SQInteger sqstd_fwrite(const SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file)
{
    if (!file || size <= 0 || count <= 0)
        return 0;
    return (SQInteger)fwrite(buffer, (size_t)size, (size_t)count, (FILE*)file);
}

SQInteger sqstd_fseek(SQFILE file, SQInteger offset, SQInteger origin)
{
    int whence;
    switch (origin) {
    case SQ_SEEK_CUR: whence = SEEK_CUR; break;
    case SQ_SEEK_END: whence = SEEK_END; break;
    case SQ_SEEK_SET: whence = SEEK_SET; break;
    default: return -1;
    }
    if (!file)
        return -1;
    return fseek((FILE*)file, (long)offset, whence);
}

SQInteger sqstd_ftell(SQFILE file)
{
    return file ? (SQInteger)ftell((FILE*)file) : -1;
}

SQInteger sqstd_fflush(SQFILE file)
{
    return file ? fflush((FILE*)file) : -1;
}

SQInteger sqstd_fclose(SQFILE file)
{
    return file ? fclose((FILE*)file) : -1;
}

SQInteger sqstd_feof(SQFILE file)
{
    return file ? feof((FILE*)file) : 1;
}

SQRESULT sqstd_createfile(HSQUIRRELVM v, SQFILE file, SQBool own)
{
    SQInteger top = sq_gettop(v);
    sq_pushregistrytable(v);
    sq_pushstring(v, "std_file", -1);
    if (SQ_SUCCEEDED(sq_get(v, -2))) {
        sq_remove(v, -2);
        sq_pushroottable(v);
        sq_pushuserpointer(v, file);
        if (own)
            sq_pushinteger(v, 1);
        else
            sq_pushnull(v);
        if (SQ_SUCCEEDED(sq_call(v, 3, SQTrue, SQFalse))) {
            sq_remove(v, -2);
            return SQ_OK;
        }
    }
    sq_settop(v, top);
    return SQ_ERROR;
}

SQRESULT sqstd_getfile(HSQUIRRELVM v, SQInteger idx, SQFILE* file)
{
    File* fileobj = nullptr;
    if (SQ_SUCCEEDED(sq_getinstanceup(v, idx, (SQUserPointer*)&fileobj, (SQUserPointer)kFileTag, SQFalse)) && fileobj) {
        *file = fileobj->GetHandle();
        return SQ_OK;
    }
    return sq_throwerror(v, "not a file");
}

SQRESULT sqstd_loadfile(HSQUIRRELVM v, const SQChar* filename, SQBool printerror)
{
    bool stopped = false;
    SQFILE file = filename ? openFor(v, filename, "rb", &stopped) : nullptr;
    if (stopped)
        return SQ_ERROR;
    if (!file)
        return sq_throwerror(v, "cannot open the file");
    const SQRESULT result = sqstd_loadfilehandle(v, file, filename, printerror);
    sqstd_fclose(file);
    return result;
}

SQRESULT sqstd_loadfilehandle(HSQUIRRELVM v, SQFILE file, const SQChar* sourcename, SQBool printerror)
{
    unsigned char head[2] = {0, 0};
    unsigned short tag = 0;
    if (sqstd_fread(head, 1, 2, file) == 2)
        tag = (unsigned short)(head[0] | (head[1] << 8));
    SQRESULT result = SQ_ERROR;
    if (tag == SQ_BYTECODE_STREAM_TAG) {
        sqstd_fseek(file, 0, SQ_SEEK_SET);
        result = sq_readclosure(v, fileReadFunc, file);
    } else if (tag == 0xFEFF || tag == 0xFFFE) {
        // Byte-order mark FF FE: little endian; FE FF: big endian.
        auto* wide = new (std::nothrow) WideBuffer();
        if (!wide)
            return sq_throwerror(v, sqstd::kNoMemory);
        wide->io.file = file;
        wide->bigEndian = tag == 0xFFFE;
        result = sq_compile(v, lexfeedWide, wide, sourcename, printerror);
        delete wide;
    } else {
        if (tag == 0xBBEF) {
            unsigned char third = 0;
            if (sqstd_fread(&third, 1, 1, file) != 1)
                return sq_throwerror(v, "io error");
            if (third != 0xBF)
                return sq_throwerror(v, "Unrecognized encoding");
        } else {
            sqstd_fseek(file, 0, SQ_SEEK_SET);
        }
        auto* io = new (std::nothrow) IOBuffer();
        if (!io)
            return sq_throwerror(v, sqstd::kNoMemory);
        io->file = file;
        result = sq_compile(v, lexfeedPlain, io, sourcename, printerror);
        delete io;
    }
    return SQ_SUCCEEDED(result) ? SQ_OK : SQ_ERROR;
}

SQRESULT sqstd_dofile(HSQUIRRELVM v, const SQChar* filename, SQBool retval, SQBool printerror)
{
    // The value on top of the stack is the script's `this`.
    if (sq_gettop(v) == 0)
        return sq_throwerror(v, "environment table expected");
    if (SQ_SUCCEEDED(sqstd_loadfile(v, filename, printerror))) {
        sq_push(v, -2);
        if (SQ_SUCCEEDED(sq_call(v, 1, retval, SQTrue))) {
            sq_remove(v, retval ? -2 : -1);
            return 1;
        }
        sq_pop(v, 1);
    }
    return SQ_ERROR;
}

SQRESULT sqstd_writeclosuretofile(HSQUIRRELVM v, const SQChar* filename)
{
    SQFILE file = sqstd_fopen(filename, "wb+");
    if (!file)
        return sq_throwerror(v, "cannot open the file");
    SQRESULT result = sq_writeclosure(v, fileWriteFunc, file);
    sqstd_fclose(file);
    return SQ_SUCCEEDED(result) ? SQ_OK : SQ_ERROR;
}

SQRESULT sqstd_register_iolib(HSQUIRRELVM v)
{
    SQInteger top = sq_gettop(v);
    sqstd::declareStream(v, "file", (SQUserPointer)kFileTag, "std_file", kFileMethods, kIoFuncs);
    const struct {
        const SQChar* name;
        FILE* file;
    } standard[] = {{"stdout", stdout}, {"stdin", stdin}, {"stderr", stderr}};
    for (const auto& s : standard) {
        sq_pushstring(v, s.name, -1);
        if (SQ_SUCCEEDED(sqstd_createfile(v, s.file, SQFalse)))
            sq_newslot(v, -3, SQFalse);
        else
            sq_pop(v, 1);
    }
    sq_settop(v, top);
    return SQ_OK;
}

} // extern "C"
