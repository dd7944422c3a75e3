// zisofs.cpp - files in zisofs form for disc-image tests.
#include "varmo/testing/zisofs.h"

#include <string>
#include <string_view>
#include <system_error>

#include "varmo/testing/support.h"

namespace varmo::testing {

bool write_zisofs_file(const std::filesystem::path& out, std::uint64_t size) {
    // The header (magic, uncompressed size, header size / 4, log2 of the
    // block size, two reserved bytes), the block pointers, the zlib blocks.
    static constexpr std::string_view kScript = R"(
import struct, sys, zlib
size = int(sys.argv[2])
data = (b'hello\n' + bytes(max(size - 6, 0)))[:size]
log2 = 15
blocks = [zlib.compress(data[i:i + (1 << log2)]) for i in range(0, len(data), 1 << log2)]
head = bytes.fromhex('37e45396c9dbd607') + struct.pack('<IBBxx', len(data), 4, log2)
at = len(head) + 4 * (len(blocks) + 1)
pointers = []
for b in blocks:
    pointers.append(at)
    at += len(b)
pointers.append(at)
open(sys.argv[1], 'wb').write(head + b''.join(struct.pack('<I', p) for p in pointers) + b''.join(blocks))
)";
    const std::filesystem::path script = out.parent_path() / ".zisofs.py";
    write_file(script, kScript);
    const bool ok = run_command("python3 " + shell_quote(script.string()) + " " + shell_quote(out.string()) + " " +
                                std::to_string(size))
                        .exit_code == 0;
    std::error_code ec;
    std::filesystem::remove(script, ec);
    return ok;
}

}  // namespace varmo::testing
