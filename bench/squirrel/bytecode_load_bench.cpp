// The bytecode loader: every conformance case compiled (with line information)
// to a stream in memory, then read back with sq_readclosure, round after round.
// Prints the median time of one round over all streams and per instruction read.
//
//   bytecode_load_bench [rounds=31] [cases folder]
// Pin it for stable figures: taskset -c 2 build/bench/squirrel/bytecode_load_bench
#include <squirrel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Write callback: appends each chunk to the std::string given as user data and reports all count
// bytes as written.
SQInteger appendBytes(SQUserPointer user, SQUserPointer src, SQInteger count) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(src), static_cast<size_t>(count));
    return count;
}

// Read cursor over one stream it does not own; at is the offset of the next unread byte.
struct Reading {
    const std::string* bytes;
    size_t at;
};

// Copies exactly count bytes or nothing: it returns -1 for a non-positive count or when fewer
// remain, so with 10 left and 16 asked it copies nothing.
SQInteger readBytes(SQUserPointer user, SQUserPointer dst, SQInteger count) {
    auto* in = static_cast<Reading*>(user);
    if (count <= 0 || in->bytes->size() - in->at < static_cast<size_t>(count)) return -1;
    std::memcpy(dst, in->bytes->data() + in->at, static_cast<size_t>(count));
    in->at += static_cast<size_t>(count);
    return count;
}

// Discards output, so script messages do not mix with the printed figures.
void quiet(HSQUIRRELVM, const SQChar*, ...) {}

} // namespace

int main(int argc, char** argv) {
    // At least one round, so times is never empty when the median is taken.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 31;
    const std::string folder = argc > 2 ? argv[2] : HARROWMERE_SOURCE_DIR "/tests/squirrel/conformance/cases";
    HSQUIRRELVM v = sq_open(1024);
    sq_setprintfunc(v, quiet, quiet);
    // Debug info is on, so the written streams carry line information.
    sq_enabledebuginfo(v, SQTrue);
    std::vector<std::string> streams;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".nut") paths.push_back(entry.path());
    // Sorting keeps the stream order the same from run to run.
    std::sort(paths.begin(), paths.end());
    size_t bytes = 0;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string src = ss.str();
        std::string out;
        // A file that fails to compile or write is skipped and does not count toward bytes.
        if (SQ_SUCCEEDED(sq_compilebuffer(v, src.data(), (SQInteger)src.size(), p.filename().c_str(), SQFalse)) &&
            SQ_SUCCEEDED(sq_writeclosure(v, appendBytes, &out))) {
            bytes += out.size();
            streams.push_back(std::move(out));
        }
        // Clears the stack after every file, whether it compiled or not.
        sq_settop(v, 0);
    }
    if (streams.empty()) {
        fprintf(stderr, "no scripts compiled from %s\n", folder.c_str());
        return 1;
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; r++) {
        const auto start = Clock::now();
        for (const std::string& s : streams) {
            Reading in{&s, 0};
            if (SQ_FAILED(sq_readclosure(v, readBytes, &in))) {
                fprintf(stderr, "a stream was refused\n");
                return 1;
            }
            // Pops the loaded closure, so the stack does not grow across streams and rounds.
            sq_settop(v, 0);
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // The median is the middle element; with an even count, the upper of the two middle ones.
    std::sort(times.begin(), times.end());
    // Microseconds × 1000 / bytes gives ns per byte; for example, 500 us over 250000 bytes gives
    // 2.0.
    printf("%zu streams, %zu bytes: median %.1f us a round (%.1f ns a stream byte)\n", streams.size(), bytes,
           times[times.size() / 2], times[times.size() / 2] * 1000.0 / (double)bytes);
    sq_close(v);
    return 0;
}
