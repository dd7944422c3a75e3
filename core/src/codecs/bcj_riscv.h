// bcj_riscv.h - the decoder of the RISC-V branch-call-jump filter (7z method
// 0B, the xz filter of the same id), which liblzma before 5.6 lacks.
//
// The encoder turns pc-relative targets into absolute addresses so repeated
// calls of one function become repeated bytes. It looks at every 2-byte
// aligned position (the C extension makes 16-bit instructions) with at least
// 8 bytes from there to the end of the data:
//
// - JAL with rd = x1 or x5 (first byte EF, rd's bits 1, 3 and 4 clear): the
//   encoded form keeps the low 12 bits and stores the absolute target's bits
//   [20:17], [16:9] and [8:1] in instruction bits [15:12], [23:16] and
//   [31:24]. The decoder subtracts pc and puts the J-type immediate back.
//   4 bytes are consumed.
// - AUIPC (opcode 17) with rd not x0 or x2, followed by a 32-bit instruction
//   (low two bits set) whose rs1 is that rd: the encoder writes AUIPC with
//   rd = x2 and the low 20 bits of the second instruction in bits [31:12],
//   then the absolute address (AUIPC's immediate plus the second
//   instruction's sign-extended 12-bit immediate plus pc) as a big-endian
//   word. The decoder recognises that form (AUIPC, rd = x2, packed opcode
//   bits [13:12] both set, packed rs1 not x0 or x2) and rebuilds both
//   instructions, rounding the address for the sign of the low 12 bits.
//   8 bytes are consumed.
// - Real code with the special form's bytes is stored "faked" so that the
//   filter is a bijection: AUIPC with rd not x0 or x2 that pairs with the
//   next word is swapped into the special form without address arithmetic
//   (8 bytes consumed); AUIPC with such an rd that does not pair consumes 6
//   bytes; any other AUIPC 4 bytes.
// - Anything else: 2 bytes.
// Positions are the offset in the filtered stream plus the start offset,
// modulo 2^32.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "varmo/io.h"

namespace varmo::codecs {

// Decodes the positions of `buf` that have 8 bytes behind them in place;
// `pos` is the stream position of buf[0]. Returns how many leading bytes
// are final: the next call starts there with the bytes that follow.
std::size_t riscv_decode(std::span<std::uint8_t> buf, std::uint32_t pos);

// The filter over a reader: every byte of `inner`, decoded.
class RiscvDecoderReader final : public Reader {
public:
    RiscvDecoderReader(std::unique_ptr<Reader> inner, std::uint32_t start_offset);

    IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    std::unique_ptr<Reader> inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;    // next byte to hand out
    std::size_t decoded_ = 0;  // end of the final bytes
    std::size_t end_ = 0;      // end of the bytes read
    std::uint32_t pos_;        // stream position of buf_[0]
    bool eof_ = false;
};

}  // namespace varmo::codecs
