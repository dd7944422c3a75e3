// Fuzz target: the archive catalog over a file written from the input. The
// first byte picks the file's name (and so the name rules of detection and of
// the single-stream entry name), the format that build_catalog is told
// (ZIP, every TAR kind, every single stream: the TAR reader, the stream
// decoders and the TAR name decoding then see arbitrary bytes), and the name
// encoding label; the rest is the file. Each input is listed twice: through
// detection (list_archive) and with the picked format forced.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "varmo/catalog.h"

namespace {

namespace fs = std::filesystem;

struct Pick {
    const char* name;
    varmo::ArchiveFormat format;
};

constexpr Pick kPicks[] = {
    {"in.zip", varmo::ArchiveFormat::Zip},        {"in.tar", varmo::ArchiveFormat::Tar},
    {"in.tar.gz", varmo::ArchiveFormat::TarGz},   {"in.tar.bz2", varmo::ArchiveFormat::TarBz2},
    {"in.tar.xz", varmo::ArchiveFormat::TarXz},   {"in.tar.zst", varmo::ArchiveFormat::TarZst},
    {"in.tar.lz4", varmo::ArchiveFormat::TarLz4}, {"in.gz", varmo::ArchiveFormat::Gz},
    {"in.bz2", varmo::ArchiveFormat::Bz2},        {"in.xz", varmo::ArchiveFormat::Xz},
    {"in.zst", varmo::ArchiveFormat::Zst},        {"in.lz4", varmo::ArchiveFormat::Lz4},
    {"in.lzma", varmo::ArchiveFormat::Lzma},      {"payload", varmo::ArchiveFormat::Gz},
};
constexpr std::uint8_t kPickMask = 0x0F;
constexpr std::uint8_t kKnownLabel = 0x80;    // "euc-kr"
constexpr std::uint8_t kUnknownLabel = 0x40;  // a label that names no encoding

// One folder per process for the input file, removed at exit. Its name is
// kept in a plain buffer, which no static destructor touches before the exit
// handler runs.
char g_folder[4096];

void remove_work_folder() {
    std::error_code ec;
    fs::remove_all(g_folder, ec);
}

fs::path work_folder() {
    if (g_folder[0] == '\0') {
        const std::string tmpl = (fs::temp_directory_path() / "varmo-fuzz-catalog-XXXXXX").string();
        if (tmpl.size() >= sizeof g_folder) std::abort();
        tmpl.copy(g_folder, tmpl.size());
        if (::mkdtemp(g_folder) == nullptr) std::abort();
        std::atexit(remove_work_folder);
    }
    return fs::path(g_folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const Pick& pick = kPicks[(selector & kPickMask) % std::size(kPicks)];

    const fs::path path = work_folder() / pick.name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
        if (!out) return 0;
    }

    varmo::OpenOptions options;
    if (selector & kKnownLabel) options.encoding = "euc-kr";
    else if (selector & kUnknownLabel) options.encoding = "no-such-label";

    (void)varmo::list_archive(path, options);

    varmo::DetectedArchive forced;
    forced.path = path;
    forced.volumes = {path};
    forced.joined = true;
    forced.format = pick.format;
    (void)varmo::build_catalog(forced, options);

    std::error_code ec;
    fs::remove(path, ec);
    return 0;
}
