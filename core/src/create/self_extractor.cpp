// self_extractor.cpp - the stub and its 7z payload joined into one program
// (see self_extractor.h).
//
// The stub is read whole and checked before anything is created, so a wrong
// module costs nothing. The joined file is committed the way every output
// is: without overwriting, a file that appears under its name meanwhile is
// never replaced (the next free "name (n).exe" is taken instead), and with
// overwriting one rename replaces the old file, which stays whole until
// then.
#include "create/self_extractor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "create/commit.h"
#include "create/pipeline.h"
#include "output_volumes.h"
#include "varmo/error.h"
#include "varmo/fsutil.h"
#include "varmo/platform/file.h"
#include "varmo/platform/input_file.h"
#include "varmo/platform/fs.h"
#include "varmo/temporaries.h"

namespace varmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModuleNotFound = "self-extractor module not found: {}";
constexpr std::string_view kNotAWindowsProgram = "the self-extractor module is not a Windows program";
// A Windows program begins with the DOS header's signature.
constexpr std::array<std::uint8_t, 2> kProgramSignature = {'M', 'Z'};
constexpr std::string_view kExeExtension = "exe";
constexpr std::string_view kWorkFolderPrefix = ".varmo-sfx-";
constexpr std::string_view kPayloadName = "payload.7z";
// Pieces of the payload copy; cancellation is looked at between them.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Removes the temporary sibling unless it was moved into place.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (kept_) return;
        (void)platform::remove_file(path_);
        forget_temporaries(std::span(&path_, 1));
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const fs::path& path() const noexcept { return path_; }
    void keep() noexcept { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

IoResult<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    // A stub that is a FIFO or a device is refused, not waited on or read
    // without end; a regular one is read no further than its size at opening.
    VARMO_TRY_ASSIGN(platform::File file, platform::open_input_file(path));
    VARMO_TRY_ASSIGN(const std::uint64_t size, file.size());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::vector<std::uint8_t> piece(kCopyPiece);
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
        VARMO_TRY_ASSIGN(const std::size_t got, file.read_at(offset, std::span(piece).first(want)));
        if (got == 0) break;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
        offset += got;
    }
    return bytes;
}

bool is_windows_program(std::span<const std::uint8_t> stub) {
    return stub.size() >= kProgramSignature.size() &&
           std::equal(kProgramSignature.begin(), kProgramSignature.end(), stub.begin());
}

Result<void> io_result(IoResult<void> r) {
    if (!r && is_cancelled_error(r.error())) return ArchiveError::cancelled();
    if (!r) return ArchiveError::io(std::move(r).error());
    return {};
}

// Writes the stub and then the payload into the new output; the output's
// writes fail once the operation is cancelled.
Result<void> join(MultiVolumeWriter& out, std::span<const std::uint8_t> stub, const fs::path& payload) {
    VARMO_TRY(io_result(out.write_all(stub)));
    auto in = platform::File::open_read(payload);
    if (!in) return ArchiveError::io(std::move(in).error());
    std::vector<std::uint8_t> piece(kCopyPiece);
    for (std::uint64_t offset = 0;;) {
        auto got = in->read_at(offset, piece);
        if (!got) return ArchiveError::io(std::move(got).error());
        if (*got == 0) break;
        VARMO_TRY(io_result(out.write_all(std::span(piece).first(*got))));
        offset += *got;
    }
    return io_result(out.volume_set().volumes.front().file.sync());
}

}  // namespace

fs::path with_exe_extension(const fs::path& destination) {
    const std::string name = destination.filename().native();
    const std::size_t dot = name.rfind('.');
    // A leading dot (".exe" alone) starts no extension.
    if (dot != std::string::npos && dot > 0) {
        const std::string_view ext = std::string_view(name).substr(dot + 1);
        const bool is_exe = ext.size() == kExeExtension.size() &&
                            std::equal(ext.begin(), ext.end(), kExeExtension.begin(), [](char a, char b) {
                                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                            });
        if (is_exe) return destination;
    }
    return fs::path(destination.native() + "." + std::string(kExeExtension));
}

Result<CreateReport> create_self_extractor(std::span<const fs::path> inputs, const fs::path& destination,
                                           const CreateOptions& options, ProgressContext& progress) {
    auto stub = read_whole(*options.sfx_module);
    if (!stub) return ArchiveError::other(fmt::format(fmt::runtime(kModuleNotFound), stub.error().text));
    if (!is_windows_program(*stub)) return ArchiveError::other(std::string(kNotAWindowsProgram));

    fs::path final_path = with_exe_extension(destination);
    if (!options.overwrite) final_path = unique_output_path(final_path);
    const fs::path replaced[] = {final_path};
    if (options.overwrite) VARMO_TRY(refuse_replacing_an_input(inputs, replaced));

    // The folder is made where the plain output would make it, missing
    // parents included.
    fs::path folder = final_path.parent_path();
    if (folder.empty()) folder = ".";
    if (auto made = platform::create_directories(folder); !made) return ArchiveError::io(std::move(made).error());
    auto work_folder = make_temporary(TemporaryKind::Folder, TemporaryRemoval::WhenQuick,
                                      [&] { return platform::create_temp_folder(folder, kWorkFolderPrefix); });
    if (!work_folder) return ArchiveError::io(std::move(work_folder).error());
    const TempFolderGuard work(work_folder->path());

    CreateOptions payload_options = options;
    payload_options.format = ArchiveFormat::SevenZip;
    payload_options.split.reset();
    payload_options.sfx_module.reset();
    payload_options.overwrite = true;
    const fs::path payload = work.path() / kPayloadName;
    const fs::path leave_out[] = {work.path(), final_path};
    auto payload_made = [&] {
        const InnerOutputScope inner;
        return create_archive(inputs, payload, payload_options, progress, leave_out);
    }();
    VARMO_TRY_ASSIGN(CreateReport report, std::move(payload_made));

    // Written beside its final name and committed as every output is.
    VARMO_TRY_ASSIGN(MultiVolumeWriter out, OutputVolumeSet::create(final_path, false, 0));
    out.attach_cancel(progress.cancel_flag());
    TempFile temp(out.volume_set().temp_path);
    VARMO_TRY(join(out, *stub, payload));
    const std::uint64_t bytes_out = out.high_water();
    std::optional<CommittedOutput> committed;
    const fs::path moved[] = {temp.path()};
    VARMO_TRY(commit_in_place(&progress.cancel_flag(), !InnerOutputScope::active(), moved, [&]() -> Result<void> {
        auto done = commit_output(std::move(out.volume_set()), options.overwrite);
        if (!done) return ArchiveError::io(std::move(done).error());
        committed = std::move(*done);
        return {};
    }));
    temp.keep();

    report.path = strip_verbatim_prefix(committed->path);
    report.volumes = {report.path};
    report.bytes_out = bytes_out;
    return report;
}

}  // namespace varmo
