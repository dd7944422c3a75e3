// cab_archive.cpp - read_cabinet and libmspack's decoding over our source.
//
// libmspack does all its I/O through an mspack_system: ours opens read
// handles over the archive's SourceReader (positioned reads, so handles
// never disturb each other) and write handles over the current CabSink.
// File names given to libmspack are mere labels. libmspack is C: nothing
// may throw through it, so every callback catches and answers -1, keeping
// the error it stands for to be returned in our own words.
#include "formats/cab/cab_archive.h"

#include <mspack.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <optional>
#include <string_view>

#include "formats/tar/tar_names.h"
#include "names/codepage.h"
#include "names/names.h"
#include "varmo/fsutil.h"

namespace varmo {

namespace {

// open_handle ignores the name it is given and picks the handle kind by mode alone, so these
// labels never select a source or a sink.
constexpr char kCabinetLabel[] = "cabinet";
constexpr char kOutputLabel[] = "output";
// libmspack's input buffer per folder decoder.
constexpr int kDecodeBuffer = 65536;

// Turns libmspack's error codes into the reason shown in "CAB reader refused the cabinet:
// {reason}"; any code not listed reads as "unknown error".
std::string_view mspack_error_text(int code) {
    switch (code) {
        case MSPACK_ERR_ARGS: return "bad arguments";
        case MSPACK_ERR_OPEN: return "cannot open";
        case MSPACK_ERR_READ: return "read error";
        case MSPACK_ERR_WRITE: return "write error";
        case MSPACK_ERR_SEEK: return "seek error";
        case MSPACK_ERR_NOMEMORY: return "out of memory";
        case MSPACK_ERR_SIGNATURE: return "bad signature";
        case MSPACK_ERR_DATAFORMAT: return "bad data format";
        case MSPACK_ERR_CHECKSUM: return "checksum error";
        case MSPACK_ERR_DECRUNCH: return "decompression error";
        default: return "unknown error";
    }
}

// Used when libmspack reports a read or seek failure but no source error was recorded: the cabinet
// ended before the data libmspack asked for.
IoError end_of_archive() { return IoError::make(IoErrorKind::UnexpectedEof, "unexpected end of archive"); }

}  // namespace

// Kept behind a unique_ptr so its address never changes: block.state and every Handle point back
// to it for as long as libmspack holds them.
struct CabArchive::State {
    // What libmspack sees: its system table, with a way back to this state.
    struct SystemBlock {
        mspack_system sys;
        State* state;
    };
    enum class HandleKind { Read, Write };
    // Each handle keeps its own position and reads with read_at, so libmspack may hold several
    // read handles on the same source without them moving each other.
    struct Handle {
        HandleKind kind;
        State* state;
        std::uint64_t position;
    };

    // The table must be complete and block.state set before the table reaches
    // mspack_create_cab_decompressor, which calls back through it.
    explicit State(SourceReader src) : source(std::move(src)) {
        block.state = this;
        mspack_system& s = block.sys;
        s.open = &open_handle;
        s.close = &close_handle;
        s.read = &read_handle;
        s.write = &write_handle;
        s.seek = &seek_handle;
        s.tell = &tell_handle;
        s.message = &message;
        s.alloc = &alloc;
        s.free = &release;
        s.copy = &copy;
        s.null_ptr = nullptr;
    }

    // Valid only because sys is the first member of SystemBlock: libmspack hands back &block.sys,
    // which is also the address of block.
    static State* of(mspack_system* sys) { return reinterpret_cast<SystemBlock*>(sys)->state; }
    static Handle* handle(mspack_file* f) { return reinterpret_cast<Handle*>(f); }

    // Any mode other than read or write is refused with nullptr; the nothrow new turns a failed
    // allocation into nullptr too, so nothing throws into libmspack.
    static mspack_file* open_handle(mspack_system* sys, const char*, int mode) {
        HandleKind kind;
        if (mode == MSPACK_SYS_OPEN_READ) {
            kind = HandleKind::Read;
        } else if (mode == MSPACK_SYS_OPEN_WRITE) {
            kind = HandleKind::Write;
        } else {
            return nullptr;
        }
        return reinterpret_cast<mspack_file*>(new (std::nothrow) Handle{kind, of(sys), 0});
    }
    static void close_handle(mspack_file* f) { delete handle(f); }

    // Loops until `bytes` are filled or the source ends. For example, 100 bytes asked at position
    // 950 of a 1000-byte source give 50 and leave the position at 1000; the next call gives 0.
    static int read_handle(mspack_file* f, void* buffer, int bytes) {
        Handle* h = handle(f);
        if (h == nullptr || h->kind != HandleKind::Read || bytes < 0) return -1;
        State& st = *h->state;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t total = 0;
        const auto wanted = static_cast<std::size_t>(bytes);
        try {
            while (total < wanted) {
                auto n = st.source.read_at(h->position, std::span(out + total, wanted - total));
                if (!n) {
                    // A plain interruption is retried; one carrying the cancellation marker is
                    // kept as read_error so that it ends the read.
                    if (n.error().kind == IoErrorKind::Interrupted && !is_cancelled_error(n.error())) continue;
                    // The source's own error is kept here, because libmspack only sees -1; open
                    // and extract report it instead of libmspack's code.
                    st.read_error = std::move(n).error();
                    return -1;
                }
                if (*n == 0) break;
                total += *n;
                h->position += *n;
            }
        } catch (...) {
            // Any exception is recorded as out of memory, since none may cross into libmspack.
            st.read_error = IoError::make(IoErrorKind::OutOfMemory, "out of memory");
            return -1;
        }
        return static_cast<int>(total);
    }

    static int write_handle(mspack_file* f, void* buffer, int bytes) {
        Handle* h = handle(f);
        if (h == nullptr || h->kind != HandleKind::Write || bytes < 0) return -1;
        State& st = *h->state;
        // When no sink is set, the bytes are accepted and dropped, and the call still reports full
        // success.
        if (st.sink == nullptr) return bytes;
        try {
            auto written = st.sink->write(std::span(static_cast<const std::uint8_t*>(buffer),
                                                    static_cast<std::size_t>(bytes)));
            if (!written) {
                // The sink's error, cancellation included, is kept for extract, which prefers it
                // to whatever code libmspack returns.
                st.sink_error = std::move(written).error();
                return -1;
            }
        } catch (...) {
            st.sink_error = IoError::make(IoErrorKind::OutOfMemory, "out of memory");
            return -1;
        }
        // The position moves only after a successful write, so tell_handle reports the bytes the
        // sink really took.
        h->position += static_cast<std::uint64_t>(bytes);
        return bytes;
    }

    // Any target that is not negative is accepted, even one past the end; a later read there
    // returns 0. SEEK_END measures from the source length for write handles as well.
    static int seek_handle(mspack_file* f, off_t offset, int mode) {
        Handle* h = handle(f);
        if (h == nullptr) return -1;
        std::int64_t base = 0;
        switch (mode) {
            case MSPACK_SYS_SEEK_START: base = 0; break;
            case MSPACK_SYS_SEEK_CUR: base = static_cast<std::int64_t>(h->position); break;
            case MSPACK_SYS_SEEK_END: base = static_cast<std::int64_t>(h->state->source.length()); break;
            default: return -1;
        }
        const std::int64_t target = base + static_cast<std::int64_t>(offset);
        if (target < 0) return -1;
        h->position = static_cast<std::uint64_t>(target);
        return 0;
    }

    static off_t tell_handle(mspack_file* f) {
        Handle* h = handle(f);
        return h == nullptr ? -1 : static_cast<off_t>(h->position);
    }

    static void message(mspack_file*, const char*, ...) {}  // libmspack's warnings are not shown
    static void* alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
    static void release(void* p) { std::free(p); }
    // libmspack's copy takes the source first; memmove also copes with overlapping ranges.
    static void copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

    // Value-initialised, so every table field not set in the constructor is zero.
    SystemBlock block{};
    SourceReader source;
    std::optional<IoError> read_error;
    CabSink* sink = nullptr;
    std::optional<IoError> sink_error;
    mscab_decompressor* decompressor = nullptr;
    mscabd_cabinet* cabinet = nullptr;
    // After open, files[i] is libmspack's file for directory_.files[i].
    std::vector<mscabd_file*> files;  // by record
    // Once set, every later extract returns this error without calling libmspack.
    std::optional<ArchiveError> broken;  // a reopening failed: every later file fails with it
};

CabArchive::CabArchive(SourceReader source, CabDirectory directory)
    : state_(std::make_unique<State>(std::move(source))), directory_(std::move(directory)) {}

CabArchive::~CabArchive() { close(); }

// Null checks and resets make repeated calls harmless, as when the destructor runs after extract
// has already closed. The cabinet is closed through the decompressor before the decompressor is
// destroyed.
void CabArchive::close() {
    State& st = *state_;
    if (st.cabinet != nullptr) st.decompressor->close(st.decompressor, st.cabinet);
    st.cabinet = nullptr;
    if (st.decompressor != nullptr) mspack_destroy_cab_decompressor(st.decompressor);
    st.decompressor = nullptr;
    st.files.clear();
}

Result<void> CabArchive::open() {
    State& st = *state_;
    // libmspack refuses a cabinet without files; ours lists empty.
    if (directory_.files.empty()) return {};
    st.decompressor = mspack_create_cab_decompressor(&st.block.sys);
    if (st.decompressor == nullptr) return ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
    st.decompressor->set_param(st.decompressor, MSCABD_PARAM_DECOMPBUF, kDecodeBuffer);
    // Cleared so that an error left over from an earlier call is not blamed on this open.
    st.read_error.reset();
    st.cabinet = st.decompressor->open(st.decompressor, kCabinetLabel);
    if (st.cabinet == nullptr) {
        const int code = st.decompressor->last_error(st.decompressor);
        // A recorded source error comes first; otherwise a read or seek failure means the cabinet
        // is short.
        if (st.read_error) return ArchiveError::io(*st.read_error);
        if (code == MSPACK_ERR_READ || code == MSPACK_ERR_SEEK) return ArchiveError::from_io(end_of_archive());
        return cab_invalid_data(std::string("CAB reader refused the cabinet: ") +
                                std::string(mspack_error_text(code)));
    }

    // Pair libmspack's files with our records by position, checking that
    // both read the same records.
    std::vector<const mscabd_folder*> folders;
    // The folder pointers are kept in list order, so that a record's folder index can be checked
    // against libmspack's folder pointer for that file.
    for (const mscabd_folder* f = st.cabinet->folders; f != nullptr; f = f->next) folders.push_back(f);
    const auto disagree = [] { return cab_invalid_data("CAB reader disagrees with the file records"); };
    if (folders.size() != directory_.folders.size()) return disagree();
    for (mscabd_file* f = st.cabinet->files; f != nullptr; f = f->next) {
        const std::size_t i = st.files.size();
        // libmspack listing more files than the walker found fails here. Listing fewer fails at
        // the size check after the loop.
        if (i >= directory_.files.size()) return disagree();
        const CabFileRecord& r = directory_.files[i];
        if (f->length != r.size || f->offset != r.offset || r.folder >= folders.size() ||
            folders[r.folder] != f->folder)
            return disagree();
        st.files.push_back(f);
    }
    if (st.files.size() != directory_.files.size()) return disagree();
    return {};
}

Result<void> CabArchive::extract(std::size_t record, CabSink& sink) {
    State& st = *state_;
    if (record >= directory_.files.size()) return ArchiveError::not_found(std::to_string(record));
    const CabFolderRecord& folder = directory_.folders[directory_.files[record].folder];
    // Checked before broken, so an undecodable LZX window is reported as unsupported even after a
    // failed reopening.
    if (folder.compression() == kCabCompLzx && folder.window_bits() > kCabMaxDecodedLzxWindow)
        return ArchiveError::unsupported_method(cab_method_text(folder));
    if (st.broken) return *st.broken;
    if (record >= st.files.size()) return ArchiveError::not_found(std::to_string(record));

    // The sink is set only for the length of the call and cleared at once, so write_handle never
    // reaches a sink after it is gone.
    st.sink = &sink;
    st.sink_error.reset();
    st.read_error.reset();
    const int code = st.decompressor->extract(st.decompressor, st.files[record], kOutputLabel);
    st.sink = nullptr;
    if (code == MSPACK_ERR_OK) return {};

    ArchiveError error;
    // A sink error wins: libmspack only saw -1 from write and reports a generic write error.
    if (st.sink_error) {
        error = is_cancelled_error(*st.sink_error) ? ArchiveError::cancelled() : ArchiveError::io(*st.sink_error);
    } else {
        switch (code) {
            case MSPACK_ERR_READ:
            case MSPACK_ERR_SEEK:
                error = ArchiveError::from_io(st.read_error ? *st.read_error : end_of_archive());
                break;
            case MSPACK_ERR_CHECKSUM:
                error = ArchiveError::checksum("a CAB data block");
                break;
            case MSPACK_ERR_NOMEMORY:
                error = ArchiveError::io(IoError::make(IoErrorKind::OutOfMemory, "out of memory"));
                break;
            default:
                error = ArchiveError::from_io(IoError::make(IoErrorKind::InvalidData, "CAB data is damaged"));
                break;
        }
    }
    // libmspack keeps a failed decoder for the folder; a fresh cabinet gives
    // the next file a clean start.
    close();
    if (auto reopened = open(); !reopened) st.broken = std::move(reopened).error();
    return error;
}

Result<OpenedCabinet> read_cabinet(const DetectedArchive& archive, const OpenOptions& options) {
    VARMO_TRY_ASSIGN(SourceReader source, open_source(archive));
    VARMO_TRY_ASSIGN(CabDirectory dir, walk_cabinet(source));

    // One encoding for the names not flagged UTF-8. Decoding comes before
    // splitting: a double-byte character may end in a '\' byte.
    std::vector<std::string_view> legacy;
    for (const CabFileRecord& r : dir.files) {
        // Names without the UTF-8 attribute bit are the ones whose encoding has to be chosen.
        if ((r.attributes & kCabUtf8Name) == 0) legacy.push_back(r.name);
    }
    std::optional<std::string_view> label;
    if (options.encoding) label = *options.encoding;
    // Cabinets are made on Windows, in its ANSI pages.
    const NameEncoding encoding = choose_name_encoding(label, legacy, NameOrigin::Windows);
    // Counts as labelled only when the label names a known encoding; otherwise each legacy name is
    // judged against the set of legacy names.
    const bool labelled = label && encoding_for_label(*label);
    LegacyNameParts legacy_parts;
    Utf8Beside utf8_beside;
    if (!labelled && !encoding.is_utf8()) {
        for (std::string_view name : legacy) legacy_parts.add(name);
        // True when some name flagged UTF-8 holds a non-ASCII byte, meaning real UTF-8 text sits
        // beside the legacy names.
        const bool flagged = std::any_of(dir.files.begin(), dir.files.end(), [](const CabFileRecord& r) {
            return (r.attributes & kCabUtf8Name) != 0 &&
                   std::any_of(r.name.begin(), r.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        });
        utf8_beside = utf8_beside_of(legacy, flagged);
    }

    std::vector<std::string> methods;
    methods.reserve(dir.folders.size());
    // Computed once per folder; each entry indexes it by r.folder, which the walker has already
    // bounded by the folder count.
    for (const CabFolderRecord& f : dir.folders) methods.push_back(cab_method_text(f));

    // Folder by folder, in record order inside each.
    std::vector<std::size_t> order(dir.files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Example: records in folders [1,0,1,0] give the order [1,3,0,2]; the stable sort keeps record
    // order inside each folder.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return dir.files[a].folder < dir.files[b].folder; });

    OpenedCabinet opened;
    opened.entries.reserve(order.size());
    for (const std::size_t i : order) {
        const CabFileRecord& r = dir.files[i];
        CabEntry e;
        // record points back to the directory for extract, while index is the entry's position in
        // this listing.
        e.record = i;
        e.entry.index = opened.entries.size();
        const bool utf8 = (r.attributes & kCabUtf8Name) != 0;
        // Names that are flagged UTF-8, or fall under a known label, use the shared encoding; each
        // other name may get its own.
        const NameEncoding own = labelled || utf8 ? encoding : encoding_of_name(r.name, encoding, legacy_parts, NameOrigin::Windows, utf8_beside);
        std::string text = decode_name_bytes(r.name, utf8, own, &e.entry.name_undecodable);
        if (!labelled && !utf8 && !e.entry.name_undecodable)
            e.entry.name_undecodable = mask_name_of_another_page(r.name, text, own, NameOrigin::Windows);
        e.entry.path = normalize_entry_name(text);
        e.entry.modified = dos_time_to_unix(r.dos_date, r.dos_time);
        e.entry.method = methods[r.folder];
        e.entry.size = r.size;
        opened.entries.push_back(std::move(e));
    }

    // Plain new is needed because the constructor is private and reachable only from this friend;
    // make_unique could not call it.
    opened.archive.reset(new CabArchive(std::move(source), std::move(dir)));
    // libmspack opens only after the listing is built; if it refuses, the whole result, listing
    // included, is dropped.
    VARMO_TRY(opened.archive->open());
    return opened;
}

}  // namespace varmo
