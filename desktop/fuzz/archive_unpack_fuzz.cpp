// Unpacks a release archive as the updater does, into an empty folder two
// levels below the scratch directory. The first byte picks the form: odd,
// the rest is a tar stream whose header checksums the target sets and which
// it compresses with gzip (so that the fuzzer works on the entries, not on
// checksums and compression), even, the rest is the archive as downloaded.
// Beyond "no crash" it checks that nothing appears outside the folder (a name
// with "..", an absolute name or a link would put it there), that the folder
// holds only regular files, directories and links, none with set-id, sticky
// or group/other write bits, and that an archive taken holds both programs as
// executable files and only links that resolve inside the folder. A refusal
// must be one of the documented texts.
//
// Coverage: desktop/src/update/archive_unpack.cpp

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>

#include "scratch_dir.hpp"
#include "update/archive_unpack.hpp"

namespace {

using namespace ozra;
namespace fs = std::filesystem;

// Sets the checksum of each ustar header, walking from header to header by
// the sizes they declare.
void set_header_checksums(Bytes& tar) {
    std::size_t at = 0;
    while (at + 512 <= tar.size()) {
        std::uint8_t* header = tar.data() + at;
        if (std::all_of(header, header + 512, [](std::uint8_t b) { return b == 0; })) return;
        std::fill(header + 148, header + 156, ' ');
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += header[i];
        std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum & 0777777);
        header[155] = ' ';
        std::uint64_t size = 0;
        for (int i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) size = size * 8 + (header[i] - '0');
        if (size > tar.size()) return;
        at += 512 + (size + 511) / 512 * 512;
    }
}

// One compressor for the run, reset for each input: a new one allocates
// about 270 KB, which under AddressSanitizer is fresh memory to fault in and
// fill every time.
Bytes gzip(const std::uint8_t* data, std::size_t size) {
    static z_stream stream = [] {
        z_stream made{};
        if (deflateInit2(&made, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            __builtin_trap();
        return made;
    }();
    fuzz::expect(deflateReset(&stream) == Z_OK);
    Bytes out(deflateBound(&stream, size) + 32);
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    fuzz::expect(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    return out;
}

// The only entry of `dir` must be `name`.
void expect_only(const fs::path& dir, const std::string& name) {
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        fuzz::expect(entry.path().filename() == name);
        ++entries;
    }
    fuzz::expect(entries == 1);
}

void check_folder(const fs::path& stage, bool taken) {
    const fs::path root = fs::canonical(stage);
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
        struct stat st {};
        fuzz::expect(::lstat(entry.path().c_str(), &st) == 0);
        fuzz::expect(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        if (!S_ISLNK(st.st_mode)) fuzz::expect((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0);
        if (S_ISREG(st.st_mode)) fuzz::expect(st.st_nlink == 1);
        if (taken && S_ISLNK(st.st_mode)) {
            std::error_code error;
            const fs::path resolved = fs::canonical(entry.path(), error);
            fuzz::expect(!error);
            const fs::path relative = resolved.lexically_relative(root);
            fuzz::expect(!relative.empty() && *relative.begin() != "..");
        }
    }
    if (!taken) return;
    for (const auto program : desktop::RELEASE_PROGRAMS) {
        struct stat st {};
        fuzz::expect(::lstat((stage / program).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Bytes archive(data + 1, data + size);
    if (data[0] & 1) {
        set_header_checksums(archive);
        archive = gzip(archive.data(), archive.size());
    }
    const fs::path& scratch = fuzz::fresh_scratch();
    const fs::path stage = scratch / "a" / "b" / "stage";
    fs::create_directories(stage);

    const desktop::ArchiveLimits limits{64, 1 << 20};
    const auto unpacked = desktop::unpack_archive(archive, stage, limits);
    if (!unpacked) {
        const std::string& why = unpacked.error();
        fuzz::expect(why.starts_with("update archive entry \"") || why == "update archive is not a gzip-compressed tar archive" ||
                     why.starts_with("update archive cannot be read: ") || why == "update archive has too many entries" ||
                     why.starts_with("update archive does not hold the program ") || why.starts_with("could not "));
    }
    expect_only(scratch, "a");
    expect_only(scratch / "a", "b");
    expect_only(scratch / "a" / "b", "stage");
    check_folder(stage, unpacked.has_value());
    return 0;
}
