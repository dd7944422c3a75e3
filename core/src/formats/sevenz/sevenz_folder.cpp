// sevenz_folder.cpp - a 7z folder as a pull graph of Readers.
//
// A folder is a tree of coders: the main output is pulled from its coder,
// which pulls each of its inputs either from another coder's output (a bind
// pair) or from a pack stream. Every coder output is cut to the size the
// header records for it, so a cipher's padding never reaches the next
// coder and a coder that stops early is caught where it happens.
#include "formats/sevenz/sevenz_folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "codecs/bcj2.h"
#include "codecs/decoders.h"
#include "codecs/ppmd7.h"
#include "formats/byte_view.h"

namespace varmo::sevenz {

namespace {

// Input buffers of the decoders and of the coders that read in small steps.
constexpr std::size_t kDecoderInputSize = 262144;
// Input buffer that `buffered` puts in front of the PPMd input, each of the four BCJ2 inputs and
// the AES input.
constexpr std::size_t kSmallReadBuffer = 65536;
// PPMd model memory and the zstd window granted to one folder.
constexpr std::uint64_t kPpmdMemoryLimit = std::uint64_t{1} << 31;
// The zstd window limit is the same 2^31 bytes (2 GiB) as the PPMd model limit.
constexpr std::uint64_t kWindowLimit = kPpmdMemoryLimit;

struct MethodInfo {
    std::uint64_t id;
    const char* name;
};

// `method_name` scans this table in order and returns the first matching id. AES has no entry, so
// its id yields "?".
constexpr MethodInfo kMethods[] = {
    {method::kCopy, "COPY"},        {method::kLzma, "LZMA"},          {method::kLzma2, "LZMA2"},
    {method::kPpmd, "PPMD"},        {method::kBzip2, "BZIP2"},        {method::kZstd, "ZSTD"},
    {method::kBrotli, "BROTLI"},    {method::kLz4, "LZ4"},            {0x04F71105, "LZ5"},
    {0x04F71106, "LIZARD"},         {method::kDeflate, "DEFLATE"},    {method::kDeflate64, "DEFLATE64"},
    {method::kBcjX86, "BCJ_X86"},   {method::kPpc, "BCJ_PPC"},        {method::kIa64, "BCJ_IA64"},
    {method::kArm, "BCJ_ARM"},      {method::kArm64, "BCJ_ARM64"},    {method::kArmThumb, "BCJ_ARM_THUMB"},
    {method::kSparc, "BCJ_SPARC"},  {method::kRiscv, "BCJ_RISCV"},    {method::kDelta, "DELTA"},
    {method::kBcj2, "BCJ2"},
};

// Maps the codec layer's errors onto 7z errors. TooLarge reports the limit in KiB with needed_kb
// fixed at 0, so a limit of 2^31 bytes reads "max_kb: 2097152".
SevenZError from_archive_error(const ArchiveError& e) {
    switch (e.kind()) {
    case ArchiveError::Kind::Io: return SevenZError::io_error(e.io_error());
    case ArchiveError::Kind::UnsupportedMethod: return {SevenZError::Kind::UnsupportedMethod, e.text(), {}};
    case ArchiveError::Kind::TooLarge:
        return SevenZError::other(fmt::format("MaxMemLimited {{ max_kb: {}, needed_kb: 0 }}", e.limit() / 1024));
    // Damage keeps its own words, or it would read "damaged: damaged: ...".
    case ArchiveError::Kind::Corrupt: return SevenZError::other(fmt::format("Other(\"{}\")", e.text()));
    // Every other kind keeps its full message() text.
    default: return SevenZError::other(fmt::format("Other(\"{}\")", e.message()));
    }
}

// Exactly `size` bytes of `inner`: what follows is never read, and an inner
// stream that ends first fails.
class ExactReader final : public Reader {
public:
    ExactReader(std::unique_ptr<Reader> inner, std::uint64_t size) : inner_(std::move(inner)), left_(size) {}

    // A request larger than what is left is clamped. With left_ = 10 and a 64 KiB buffer, only 10
    // bytes are asked of `inner`. Once left_ reaches 0 it returns 0 without touching `inner`, so
    // trailing bytes such as cipher padding are never consumed.
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (left_ == 0 || buf.empty()) return std::size_t{0};
        if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
        VARMO_TRY_ASSIGN(std::size_t n, inner_->read(buf));
        // A zero-byte read while bytes are still owed means the inner coder produced less than the
        // header records.
        if (n == 0) return IoError::make(IoErrorKind::UnexpectedEof, "7z coder output ends early");
        left_ -= n;
        return n;
    }

private:
    std::unique_ptr<Reader> inner_;
    std::uint64_t left_;
};

// Resolves a folder's coder graph recursively, starting from one output index and pulling each
// coder's inputs first. The references it holds (source, record, folder, password) must stay alive
// while it builds. in_start_ and out_start_ map a coder to its first global input and output
// index.
class GraphBuilder {
public:
    GraphBuilder(const SourceReader& source, const ArchiveRecord& rec, const Folder& folder, const Password& password,
                 unsigned threads, AesKeyCache* keys)
        : source_(source), rec_(rec), f_(folder), password_(password), threads_(threads), keys_(keys) {
        // Prefix sums over the coders. For coders with (num_in, num_out) of (4,1), (1,1), (1,1),
        // in_start_ is 0,4,5 and out_start_ is 0,1,2.
        std::uint64_t in = 0, out = 0;
        for (const Coder& c : f_.coders) {
            in_start_.push_back(in);
            out_start_.push_back(out);
            in += c.num_in;
            out += c.num_out;
        }
    }

    SzResult<std::unique_ptr<Reader>> output(std::uint64_t out_index, std::size_t depth) {
        // Each bind-pair hop adds one to depth. A chain longer than the number of coders must
        // revisit a coder, so it is reported as a cycle instead of recursing without end.
        if (depth > f_.coders.size()) return SevenZError::other("Other(\"coder graph has a cycle\")");
        std::size_t coder = 0;
        while (coder + 1 < f_.coders.size() && out_start_[coder + 1] <= out_index) ++coder;
        const Coder& c = f_.coders[coder];
        // Only single-output coders can be built. Any other output count is reported as an
        // unsupported method.
        if (c.num_out != 1) return unsupported(c.method);
        std::vector<std::unique_ptr<Reader>> inputs;
        for (std::uint32_t j = 0; j < c.num_in; ++j) {
            VARMO_TRY_ASSIGN(auto r, input(in_start_[coder] + j, depth));
            inputs.push_back(std::move(r));
        }
        // unpack_sizes is indexed by the global output index, not by the coder index.
        const std::uint64_t size = f_.unpack_sizes[out_index];
        VARMO_TRY_ASSIGN(auto decoded, make_coder(c, std::move(inputs), size));
        // Every coder output, not only the main one, is wrapped so it yields exactly its recorded
        // size.
        return std::unique_ptr<Reader>(std::make_unique<ExactReader>(std::move(decoded), size));
    }

private:
    // A bind pair takes priority. Otherwise the k-th packed input of the folder reads pack stream
    // first_pack_stream + k, limited to that stream's byte range in the source.
    SzResult<std::unique_ptr<Reader>> input(std::uint64_t in_index, std::size_t depth) {
        for (const BindPair& bp : f_.bind_pairs)
            if (bp.in_index == in_index) return output(bp.out_index, depth + 1);
        for (std::size_t k = 0; k < f_.packed_inputs.size(); ++k) {
            if (f_.packed_inputs[k] != in_index) continue;
            const std::size_t p = f_.first_pack_stream + k;
            // A pack stream index past the record's list ends the search and falls through to the
            // error below.
            if (p >= rec_.pack_sizes.size()) break;
            const std::uint64_t start = rec_.pack_offsets[p];
            return std::unique_ptr<Reader>(
                std::make_unique<SectionReader>(source_, start, saturating_add(start, rec_.pack_sizes[p])));
        }
        return SevenZError::other("Other(\"coder input without a stream\")");
    }

    // Uses the method's table name when it has one, or else its id in hex. An unlisted id 0x1234
    // gives "7z method 1234".
    static SevenZError unsupported(std::uint64_t m) {
        const std::string name = method_name(m);
        return {SevenZError::Kind::UnsupportedMethod,
                name == "?" ? fmt::format("7z method {:X}", m) : name, {}};
    }

    static std::unique_ptr<Reader> buffered(std::unique_ptr<Reader> r) {
        return std::make_unique<BufferedReader>(std::move(r), kSmallReadBuffer);
    }

    // Each table-driven codec gets the coder's raw properties, its exact output size, the shared
    // input buffer size and the window limit. Errors are translated through from_archive_error.
    SzResult<std::unique_ptr<Reader>> codec(Codec codec, std::unique_ptr<Reader> in, const Coder& c,
                                            std::uint64_t size) {
        DecoderParams params;
        params.properties = c.props;
        params.output_size = size;
        params.input_buffer_size = kDecoderInputSize;
        params.window_limit = kWindowLimit;
        auto made = make_decoder(codec, std::move(in), params);
        if (!made) return from_archive_error(made.error());
        return std::move(made).value();
    }

    SzResult<std::unique_ptr<Reader>> make_coder(const Coder& c, std::vector<std::unique_ptr<Reader>> in,
                                                 std::uint64_t size) {
        // Every method except BCJ2 takes exactly one input. BCJ2's count is checked in its own
        // case.
        if (c.method != method::kBcj2 && in.size() != 1) return unsupported(c.method);
        switch (c.method) {
        case method::kCopy: return std::move(in[0]);
        case method::kLzma: return codec(Codec::Lzma, std::move(in[0]), c, size);
        // The parallel LZMA2 and bzip2 variants are chosen only when more than one thread is
        // granted. open_folder_stream raises a zero count to 1.
        case method::kLzma2: return codec(threads_ > 1 ? Codec::Lzma2Parallel : Codec::Lzma2, std::move(in[0]), c, size);
        case method::kDeflate: return codec(Codec::Deflate, std::move(in[0]), c, size);
        case method::kDeflate64: return codec(Codec::Deflate64, std::move(in[0]), c, size);
        case method::kBzip2: return codec(threads_ > 1 ? Codec::Bzip2File : Codec::Bzip2, std::move(in[0]), c, size);
        // Their properties (format version and level) do not matter to decoding.
        case method::kZstd: return codec(Codec::Zstd, std::move(in[0]), c, size);
        case method::kBrotli: return codec(Codec::Brotli, std::move(in[0]), c, size);
        case method::kLz4: return codec(Codec::Lz4, std::move(in[0]), c, size);
        case method::kBcjX86: return codec(Codec::BcjX86, std::move(in[0]), c, size);
        case method::kPpc: return codec(Codec::BcjPowerPc, std::move(in[0]), c, size);
        case method::kIa64: return codec(Codec::BcjIa64, std::move(in[0]), c, size);
        case method::kArm: return codec(Codec::BcjArm, std::move(in[0]), c, size);
        case method::kArmThumb: return codec(Codec::BcjArmThumb, std::move(in[0]), c, size);
        case method::kSparc: return codec(Codec::BcjSparc, std::move(in[0]), c, size);
        case method::kArm64: return codec(Codec::BcjArm64, std::move(in[0]), c, size);
        case method::kRiscv: return codec(Codec::BcjRiscv, std::move(in[0]), c, size);
        case method::kDelta: return codec(Codec::Delta, std::move(in[0]), c, size);
        case method::kPpmd: {
            auto props = codecs::parse_ppmd7_props(c.props);
            if (!props) return from_archive_error(props.error());
            // The PPMd order and memory size come from the coder properties. The model is capped
            // at kPpmdMemoryLimit.
            auto r = codecs::Ppmd7Reader::open(buffered(std::move(in[0])), *props, size, kPpmdMemoryLimit);
            if (!r) return from_archive_error(r.error());
            return std::unique_ptr<Reader>(std::move(r).value());
        }
        case method::kBcj2: {
            if (in.size() != codecs::Bcj2Reader::kNumInputs) return unsupported(c.method);
            return std::unique_ptr<Reader>(std::make_unique<codecs::Bcj2Reader>(
                buffered(std::move(in[0])), buffered(std::move(in[1])), buffered(std::move(in[2])),
                buffered(std::move(in[3])), size));
        }
        case method::kAes256: {
            // An AES coder with no password fails before its properties are parsed.
            if (!password_) return SevenZError{SevenZError::Kind::PasswordRequired, {}, {}};
            auto props = codecs::parse_seven_zip_aes_props(c.props);
            if (!props) return from_archive_error(props.error());
            AesKeyCache local;
            // Without a shared cache, a local one is used; it lives only for this call, so each
            // such AES coder derives its key again.
            auto key = (keys_ ? keys_ : &local)->key(*password_, *props);
            if (!key) return from_archive_error(key.error());
            auto r = codecs::SevenZipAesReader::open(buffered(std::move(in[0])), *key, props->iv);
            if (!r) return from_archive_error(r.error());
            return std::unique_ptr<Reader>(std::move(r).value());
        }
        default: return unsupported(c.method);
        }
    }

    const SourceReader& source_;
    const ArchiveRecord& rec_;
    const Folder& f_;
    const Password& password_;
    unsigned threads_;
    AesKeyCache* keys_;
    std::vector<std::uint64_t> in_start_;
    std::vector<std::uint64_t> out_start_;
};

}  // namespace

// Keys are found by a tag made of the salt followed by one byte of cycles_power; the password is
// not part of the tag. An empty salt with cycles_power 19 gives the tag {19}. The mutex stays held
// through derivation, so concurrent callers with the same tag wait for one derivation rather than
// each computing it.
Result<codecs::SevenZipAesKey> AesKeyCache::key(std::span<const std::uint8_t> password,
                                                const codecs::SevenZipAesProps& props) {
    std::vector<std::uint8_t> tag(props.salt);
    tag.push_back(static_cast<std::uint8_t>(props.cycles_power));
    std::lock_guard lock(mutex_);
    for (const auto& [t, k] : keys_)
        if (t == tag) return k;
    VARMO_TRY_ASSIGN(codecs::SevenZipAesKey k, codecs::derive_seven_zip_aes_key(password, props));
    keys_.emplace_back(std::move(tag), k);
    return k;
}

// Rejects an out-of-range folder index, then builds the chain from the folder's main output at
// depth 0.
SzResult<std::unique_ptr<Reader>> open_folder_stream(const SourceReader& source, const ArchiveRecord& rec,
                                                     std::size_t folder, const Password& password, unsigned threads,
                                                     AesKeyCache* keys) {
    if (folder >= rec.folders.size()) return SevenZError::other("Other(\"no such folder\")");
    const Folder& f = rec.folders[folder];
    GraphBuilder graph(source, rec, f, password, std::max(threads, 1u), keys);
    return graph.output(f.main_out, 0);
}

std::string method_name(std::uint64_t m) {
    for (const MethodInfo& info : kMethods)
        if (info.id == m) return info.name;
    return "?";
}

// Walks the coders from last to first. Coders [BCJ_X86, LZMA2, AES] give "LZMA2+BCJ_X86 AES". A
// folder holding only an AES coder gives " AES", with its leading space.
std::string folder_method_text(const Folder& folder) {
    std::string text;
    bool aes = false;
    for (auto it = folder.coders.rbegin(); it != folder.coders.rend(); ++it) {
        if (it->method == method::kAes256) {
            aes = true;
            continue;
        }
        if (!text.empty()) text += '+';
        text += method_name(it->method);
    }
    if (aes) text += " AES";
    return text;
}

}  // namespace varmo::sevenz
