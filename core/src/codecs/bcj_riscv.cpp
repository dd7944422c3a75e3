// bcj_riscv.cpp - see bcj_riscv.h.
#include "codecs/bcj_riscv.h"

#include <algorithm>
#include <cstring>

namespace varmo::codecs {

namespace {

constexpr std::size_t kWindow = 8;  // bytes a position needs behind it
constexpr std::size_t kStep = 2;
constexpr std::size_t kBufferSize = 65536;

constexpr std::uint8_t kJalRdOdd = 0xEF;  // JAL (6F) with rd's bit 0 set
constexpr std::uint32_t kJalRdMask = 0x0D;  // of byte 1: rd bits 1, 3, 4
constexpr std::uint32_t kOpcodeMask = 0x7F;
constexpr std::uint32_t kAuipc = 0x17;
constexpr std::uint32_t kRegisterMask = 0x1F;
constexpr std::uint32_t kSpecialRd = 2;  // x2 (sp): marks the encoded pair
constexpr std::uint32_t kFullWidth = 3;  // low opcode bits of a 32-bit instruction
constexpr std::uint32_t kUpper20 = 0xFFFFF000;
constexpr std::uint32_t kSignRound = 0x800;

std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t load_be(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

void store_le(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

std::uint32_t bits(std::uint32_t v, unsigned from, unsigned count) { return (v >> from) & ((1u << count) - 1); }

std::uint32_t rd_of(std::uint32_t inst) { return bits(inst, 7, 5); }
std::uint32_t rs1_of(std::uint32_t inst) { return bits(inst, 15, 5); }

// A J-type immediate (bits [20:1] of `offset`) in its instruction fields.
std::uint32_t jal_immediate(std::uint32_t offset) {
    return bits(offset, 20, 1) << 31 | bits(offset, 1, 10) << 21 | bits(offset, 11, 1) << 20 | bits(offset, 12, 8) << 12;
}

// The JAL at `p`, whose immediate holds an absolute target, made relative.
void decode_jal(std::uint8_t* p, std::uint32_t pc) {
    const std::uint32_t inst = load_le(p);
    const std::uint32_t target = bits(inst, 12, 4) << 17 | bits(inst, 16, 8) << 9 | bits(inst, 24, 8) << 1;
    store_le(p, (inst & 0xFFF) | jal_immediate(target - pc));
}

// Bytes consumed at an AUIPC.
std::size_t decode_auipc(std::uint8_t* p, std::uint32_t pc) {
    const std::uint32_t inst = load_le(p);
    const std::uint32_t rd = rd_of(inst);
    if (rd != 0 && rd != kSpecialRd) {
        // Original code that looks like an encoded pair: the encoder swapped
        // it into this form; swap it back.
        const std::uint32_t next = load_le(p + 4);
        if ((next & kFullWidth) != kFullWidth || rs1_of(next) != rd) return 6;
        store_le(p, kAuipc | kSpecialRd << 7 | next << 12);
        store_le(p + 4, (inst & kUpper20) + (next >> 20));
        return 8;
    }
    // The encoded pair: AUIPC x2 carrying the second instruction's low 20
    // bits, then the absolute address big-endian.
    const std::uint32_t rs1 = bits(inst, 27, 5);
    const bool special = rd == kSpecialRd && bits(inst, 12, 2) == kFullWidth && rs1 != 0 && rs1 != kSpecialRd;
    if (!special) return 4;
    const std::uint32_t offset = load_be(p + 4) - pc;
    store_le(p, kAuipc | rs1 << 7 | ((offset + kSignRound) & kUpper20));
    store_le(p + 4, (inst >> 12) | offset << 20);
    return 8;
}

}  // namespace

std::size_t riscv_decode(std::span<std::uint8_t> buf, std::uint32_t pos) {
    std::size_t i = 0;
    while (i + kWindow <= buf.size()) {
        std::uint8_t* p = buf.data() + i;
        const auto pc = static_cast<std::uint32_t>(pos + i);
        if (p[0] == kJalRdOdd && (p[1] & kJalRdMask) == 0) {
            decode_jal(p, pc);
            i += 4;
        } else if ((p[0] & kOpcodeMask) == kAuipc) {
            i += decode_auipc(p, pc);
        } else {
            i += kStep;
        }
    }
    return i;
}

RiscvDecoderReader::RiscvDecoderReader(std::unique_ptr<Reader> inner, std::uint32_t start_offset)
    : inner_(std::move(inner)), buf_(kBufferSize), pos_(start_offset) {}

IoResult<std::size_t> RiscvDecoderReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    while (begin_ == decoded_) {
        if (eof_) {
            // The last bytes (fewer than a window) pass as they are.
            if (decoded_ == end_) return std::size_t{0};
            decoded_ = end_;
            break;
        }
        // Keep the undecoded tail at the front and read behind it.
        std::memmove(buf_.data(), buf_.data() + decoded_, end_ - decoded_);
        pos_ += static_cast<std::uint32_t>(decoded_);
        end_ -= decoded_;
        begin_ = decoded_ = 0;
        VARMO_TRY_ASSIGN(const std::size_t n, inner_->read(std::span(buf_).subspan(end_)));
        if (n == 0) {
            eof_ = true;
            continue;
        }
        end_ += n;
        decoded_ = riscv_decode(std::span(buf_).first(end_), pos_);
    }
    const std::size_t n = std::min(out.size(), decoded_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    return n;
}

}  // namespace varmo::codecs
