// The extension's COM class; its registration for Explorer is made by the installer.
#pragma once

#include <guiddef.h>

namespace varmo::shell {

// {4EE8DF54-9AE5-4029-B6C5-A6A218F6EF95}
inline constexpr GUID kMenuClassId = {0x4ee8df54, 0x9ae5, 0x4029, {0xb6, 0xc5, 0xa6, 0xa2, 0x18, 0xf6, 0xef, 0x95}};

}  // namespace varmo::shell
