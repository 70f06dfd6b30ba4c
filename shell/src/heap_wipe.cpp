// Every heap block is overwritten before it goes back to the allocator. The toolkit and the QML
// engine free what they held (text typed into a field, a copied password, a decoded entry)
// without wiping it; clearing the screens at a lock is only worth something when the freed
// blocks keep nothing. Linked into the executable only, so that every library in the process
// (Qt, the UI program, the core) frees through it.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

using FreeFunction = void (*)(void*);
using ReallocFunction = void* (*)(void*, size_t);

FreeFunction g_free = nullptr;
ReallocFunction g_realloc = nullptr;
thread_local bool t_resolving = false;

FreeFunction libcFree() {
    if (!g_free && !t_resolving) {
        t_resolving = true;
        g_free = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "free"));
        t_resolving = false;
    }
    return g_free;
}

ReallocFunction libcRealloc() {
    if (!g_realloc && !t_resolving) {
        t_resolving = true;
        g_realloc = reinterpret_cast<ReallocFunction>(dlsym(RTLD_NEXT, "realloc"));
        t_resolving = false;
    }
    return g_realloc;
}

// glibc serves a large block from a mapping of its own and marks it in the size word in front
// of the block (bit 1). Its realloc moves such a block with mremap: the pages change address
// and no copy stays behind, and what is unmapped the kernel zeroes before it is used again.
bool ownMapping(void* block) {
    size_t size = 0;
    std::memcpy(&size, static_cast<const unsigned char*>(block) - sizeof size, sizeof size);
    return (size & 2u) != 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void free(void* block) noexcept {
    if (!block) return;
    const FreeFunction next = libcFree();
    // Only while the loader looks up the allocator's own free: that block is kept.
    if (!next) return;
    explicit_bzero(block, malloc_usable_size(block));
    next(block);
}

// The allocator's own realloc would free a moved heap block without wiping it; a block in a
// mapping of its own is left to it (copying and wiping it at every growth cost 30 to 60 times
// as much).
__attribute__((visibility("default"))) void* realloc(void* block, size_t size) noexcept {
    if (!block) return std::malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (ownMapping(block)) {
        if (const ReallocFunction next = libcRealloc()) return next(block, size);
    }
    const size_t have = malloc_usable_size(block);
    // Small shrinks and growth within the block stay in place.
    if (size <= have && size >= have / 2) return block;
    void* moved = std::malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, size < have ? size : have);
    free(block);
    return moved;
}

}  // extern "C"
