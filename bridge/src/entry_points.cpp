// The exported C entry points of the bridge. No exception crosses this boundary.
#include <cstdlib>
#include <cstring>

#include "tessarn/bridge_abi.h"

extern "C" {

__attribute__((visibility("default"))) int32_t bridge_content_hash(void) {
    return TESSARN_BRIDGE_CONTENT_HASH;
}

__attribute__((visibility("default"))) void bridge_dispatch_sync(int32_t, TessarnPort, uint8_t*,
                                                                 int32_t, int32_t) {
    std::abort();
}

}  // extern "C"
