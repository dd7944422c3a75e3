// zisofs.h - files in zisofs form, the transparently compressed files that
// genisoimage -z marks with Rock Ridge "ZF" entries.
#pragma once

#include <cstdint>
#include <filesystem>

namespace varmo::testing {

// Writes a file in zisofs form, as mkzftree makes it for genisoimage -z:
// "hello\n" and zeros up to `size` bytes, compressed in 32 KiB zlib blocks
// by python3. False when python3 fails.
bool write_zisofs_file(const std::filesystem::path& out, std::uint64_t size);

}  // namespace varmo::testing
