// sevenz_container_writer.cpp - see sevenz_container_writer.h.
#include "formats/sevenz/sevenz_container_writer.h"

#include <libdeflate.h>

#include <algorithm>

#include "formats/sevenz/sevenz_records.h"

namespace varmo {

namespace {

// Reading a block's inputs.
constexpr std::size_t kReadPiece = 65536;
// liblzma's smallest dictionary.
constexpr std::uint64_t kMinDictionary = 4096;

// Counts what passes through to `out`.
class CountingWriter final : public Writer {
public:
    // Holds `out` by reference, so the wrapped writer must outlive the counter; FolderCoder reads
    // count() as the compressor's output length.
    explicit CountingWriter(Writer& out) : out_(out) {}
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
        // Only bytes that `out` reports as written are counted; a failed write leaves the count
        // unchanged.
        VARMO_TRY_ASSIGN(const std::size_t n, out_.write(buf));
        count_ += n;
        return n;
    }
    std::uint64_t count() const noexcept { return count_; }

private:
    Writer& out_;
    std::uint64_t count_ = 0;
};

// The coders of one folder over a sink: data -> compressor -> AES -> sink.
class FolderCoder {
public:
    FolderCoder(const SevenZMethodChain& chain, Writer& sink) : chain_(chain), sink_(sink) {}
    FolderCoder(const FolderCoder&) = delete;
    FolderCoder& operator=(const FolderCoder&) = delete;

    // Builds the stack from the bottom up: AES over the sink when the chain has it, then the
    // counter, then an LZMA2 encoder. A Copy chain stops at the counter, so its input goes
    // straight there. open must run before input() or finish().
    Result<void> open(const SevenZIv& iv, std::uint64_t size_hint) {
        Writer* below = &sink_;
        if (chain_.aes) {
            // The IV is kept so that finish can write it into the AES properties.
            VARMO_TRY_ASSIGN(aes_, codecs::SevenZipAesEncryptWriter::create(sink_, chain_.aes->key, iv));
            iv_ = iv;
            below = aes_.get();
        }
        coded_.emplace(*below);
        if (chain_.coder != SevenZCoder::Lzma2) return {};
        // A dictionary beyond the input only costs memory.
        options_ = chain_.lzma2;
        // Example: a 64 MiB dictionary with size_hint 10000 becomes 10000; a hint of 100 becomes
        // max(100, 4096) = 4096. add_entry's all-ones hint leaves the chain's dictionary as it is.
        options_.dictionary_size = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(options_.dictionary_size, std::max(size_hint, kMinDictionary)));
        // A nonzero chunk selects the chunked encoder and passes it the narrowed dictionary; 0
        // uses one Lzma2Writer.
        if (chain_.chunk > 0) {
            parallel_.emplace(*coded_, options_, chain_.chunk, options_.dictionary_size, chain_.workers, chain_.cancel);
        } else {
            auto single = Lzma2Writer::create(*coded_, options_);
            // A failure to create the encoder is reported as an Io error.
            if (!single) return ArchiveError::io(std::move(single).error());
            single_ = std::move(single).value();
        }
        return {};
    }

    // Returns the top of the stack that open built: the encoder when there is one, otherwise the
    // counter.
    Writer& input() {
        if (parallel_) return *parallel_;
        if (single_) return *single_;
        return *coded_;
    }

    // Ends the coders and describes the folder (its substreams are the caller's).
    Result<void> finish(std::uint64_t unpacked, SevenZBlockRecord& folder) {
        // The encoders are finished first, so all their output reaches the counter before count()
        // is read below.
        if (parallel_) VARMO_TRY(wrap_io(parallel_->finish()));
        if (single_) VARMO_TRY(wrap_io(single_->finish()));
        folder.coder = chain_.coder;
        folder.packed_size = coded_->count();
        // The recorded dictionary is narrowed again to the bytes actually coded. For example, 4096
        // with 100 unpacked bytes becomes 100, and 0 unpacked bytes becomes 1.
        if (chain_.coder == SevenZCoder::Lzma2)
            folder.dictionary_size = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(options_.dictionary_size, std::max<std::uint64_t>(unpacked, 1)));
        if (aes_) {
            VARMO_TRY(wrap_io(aes_->finish()));
            codecs::SevenZipAesProps props;
            props.cycles_power = chain_.aes->cycles_power;
            props.salt = chain_.aes->salt;
            props.iv.assign(iv_.begin(), iv_.end());
            // The AES coder's unpacked size is the compressed length. The folder's packed size
            // becomes what AES wrote after finish, which replaces the counter value set above.
            folder.aes = SevenZAesCoder{codecs::encode_seven_zip_aes_props(props), coded_->count()};
            folder.packed_size = aes_->written();
        }
        return {};
    }

private:
    // Held by reference, so the chain must outlive the coder.
    const SevenZMethodChain& chain_;
    Writer& sink_;
    SevenZIv iv_{};
    Lzma2Options options_;
    std::unique_ptr<codecs::SevenZipAesEncryptWriter> aes_;
    // Declared after aes_ and before the encoders. Members are destroyed in reverse order, so each
    // writer goes before the writer it writes into.
    std::optional<CountingWriter> coded_;  // the compressor's output
    std::unique_ptr<Lzma2Writer> single_;
    std::optional<ParallelLzma2Writer> parallel_;
};

// Copies `data` to its end into `out`; the size and CRC-32 of what came.
IoResult<SevenZSubstream> pump(Reader& data, Writer& out) {
    // One 64 KiB buffer is reused for every read.
    std::vector<std::uint8_t> buf(kReadPiece);
    SevenZSubstream s;
    for (;;) {
        auto n = data.read(buf);
        if (!n) {
            // Interrupted reads are retried. Any other error ends the copy, and the bytes already
            // sent stay written.
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return std::move(n).error();
        }
        // A zero-length read is taken as the end of `data`.
        if (*n == 0) return s;
        const std::span<const std::uint8_t> got(buf.data(), *n);
        // Each call feeds the running value back in, so the CRC covers the whole stream across all
        // reads.
        s.crc = static_cast<std::uint32_t>(libdeflate_crc32(s.crc, got.data(), got.size()));
        s.size += *n;
        VARMO_TRY(out.write_all(got));
    }
}

}  // namespace

Result<SevenZIv> draw_7z_iv(const SevenZMethodChain& chain) {
    SevenZIv iv{};
    if (!chain.aes) return iv;
    // Fails when there is no random source or the source reports an error.
    if (!chain.random || !chain.random(iv)) return ArchiveError::other(std::string(kRandomSourceFailed));
    return iv;
}

Result<SevenZPreparedBlock> prepare_7z_block(const SevenZMethodChain& chain, const SevenZIv& iv,
                                             std::vector<SevenZEntryRecord> entries,
                                             std::vector<std::unique_ptr<Reader>> readers, std::uint64_t size_hint) {
    // Each reader is moved out once, when its index comes up in the loop.
    return prepare_7z_block(
        chain, iv, std::move(entries), [&](std::size_t k) { return std::move(readers[k]); }, size_hint);
}

Result<SevenZPreparedBlock> prepare_7z_block(const SevenZMethodChain& chain, const SevenZIv& iv,
                                             std::vector<SevenZEntryRecord> entries, const SevenZBlockOpener& open,
                                             std::uint64_t size_hint) {
    SevenZPreparedBlock block;
    VectorWriter sink(block.packed);
    // The whole folder is coded into block.packed in memory, which is why this can run on any
    // thread.
    FolderCoder coder(chain, sink);
    VARMO_TRY(coder.open(iv, size_hint));
    std::uint64_t unpacked = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Opened now and closed before the next: never one descriptor per file.
        const std::unique_ptr<Reader> reader = open(k);
        // An entry without a reader gets no substream and is dropped from the block.
        if (!reader) continue;
        auto s = pump(*reader, coder.input());
        if (!s) return ArchiveError::io(std::move(s).error());
        unpacked += s->size;
        block.folder.substreams.push_back(*s);
        block.entries.push_back(std::move(entries[k]));
    }
    // The coder is not finished here, and the folder stays undescribed.
    if (block.entries.empty()) return block;
    VARMO_TRY(coder.finish(unpacked, block.folder));
    // Only entries whose readers were pumped are kept, so all of them get a stream.
    for (auto& e : block.entries) e.has_stream = true;
    return block;
}

SevenZContainerWriter::SevenZContainerWriter(MultiVolumeWriter output) : w_{std::move(output), {}, {}, {}, true} {}

Result<void> SevenZContainerWriter::start() {
    // finish computes pack positions relative to the end of these zeroed bytes, so start must come
    // before any block is written.
    const std::vector<std::uint8_t> placeholder(sevenz::kSignatureHeaderSize, 0);
    return wrap_io(w_.output.write_all(placeholder));
}

void SevenZContainerWriter::add_empty_entry(SevenZEntryRecord entry) {
    entry.has_stream = false;
    w_.empty_entries.push_back(std::move(entry));
}

Result<void> SevenZContainerWriter::add_prepared_block(SevenZPreparedBlock block) {
    // The bytes are written first; if the write fails, no folder or entries are recorded.
    VARMO_TRY(wrap_io(w_.output.write_all(block.packed)));
    w_.blocks.push_back(std::move(block.folder));
    for (auto& e : block.entries) w_.data_entries.push_back(std::move(e));
    return {};
}

Result<void> SevenZContainerWriter::add_entry(SevenZEntryRecord entry, Reader& data) {
    if (!chain_) return ArchiveError::other("7z writer: no method chain set");
    VARMO_TRY_ASSIGN(const SevenZIv iv, draw_7z_iv(*chain_));
    FolderCoder coder(*chain_, w_.output);
    // An all-ones hint makes the min choose the chain's own dictionary.
    VARMO_TRY(coder.open(iv, ~std::uint64_t{0}));
    auto s = pump(data, coder.input());
    if (!s) return ArchiveError::io(std::move(s).error());
    SevenZBlockRecord folder;
    folder.substreams.push_back(*s);
    VARMO_TRY(coder.finish(s->size, folder));
    w_.blocks.push_back(std::move(folder));
    entry.has_stream = true;
    w_.data_entries.push_back(std::move(entry));
    return {};
}

Result<void> SevenZContainerWriter::finish() {
    // Nothing at all: no header, as 7z writers leave an archive without entries.
    if (w_.blocks.empty() && w_.data_entries.empty() && w_.empty_entries.empty())
        return wrap_io(write_7z_next_header(w_.output, {}));

    const std::vector<std::uint8_t> raw = build_7z_header(w_);
    // This CRC of the unpacked header is passed into both the folder and the encoded header.
    const auto raw_crc = static_cast<std::uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
    const Lzma2Options options = sevenz_header_options(raw.size());
    VARMO_TRY_ASSIGN(std::vector<std::uint8_t> packed, wrap_io(lzma_compress_sized(raw, options)));

    SevenZBlockRecord folder;
    folder.substreams.push_back(SevenZSubstream{raw.size(), raw_crc});
    folder.coder = SevenZCoder::Lzma;
    folder.dictionary_size = options.dictionary_size;
    folder.packed_size = packed.size();
    // Encryption needs all three conditions; otherwise the header is written LZMA-packed only.
    if (encrypt_header_ && chain_ && chain_->aes) {
        // Only aes and random are copied. The coder keeps its Copy default, so the FolderCoder
        // applies AES alone over bytes that are already LZMA-packed.
        SevenZMethodChain copy_chain;
        copy_chain.aes = chain_->aes;
        copy_chain.random = chain_->random;
        VARMO_TRY_ASSIGN(const SevenZIv iv, draw_7z_iv(copy_chain));
        std::vector<std::uint8_t> encrypted;
        VectorWriter sink(encrypted);
        FolderCoder coder(copy_chain, sink);
        // The size hint is not used, because a Copy chain returns from open before sizing any
        // dictionary.
        VARMO_TRY(coder.open(iv, 0));
        VARMO_TRY(wrap_io(coder.input().write_all(packed)));
        SevenZBlockRecord aes_only;
        // aes_only serves only to collect the AES properties and the padded length; its other
        // fields are ignored.
        VARMO_TRY(coder.finish(packed.size(), aes_only));
        folder.aes = std::move(aes_only.aes);
        folder.packed_size = aes_only.packed_size;
        packed = std::move(encrypted);
    }
    // The pack position counts from the end of the signature reservation. For example, output
    // position 1032 gives 1000.
    const std::uint64_t pack_pos = w_.output.position() - sevenz::kSignatureHeaderSize;
    VARMO_TRY(wrap_io(w_.output.write_all(packed)));
    return wrap_io(write_7z_next_header(w_.output, build_7z_encoded_header(pack_pos, folder, raw_crc)));
}

}  // namespace varmo
