// The executable's heap wiping (heap_wipe.cpp, linked in here as in the executable): a heap
// block that free or realloc gives back is wiped first; a block in a mapping of its own grows
// through the allocator's own realloc and keeps its content.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kSecret = 0xA7;

// How many of the bytes [from, to) of a block given back still hold the secret. The allocator
// keeps its own list pointers in the first bytes of a free block, so the check starts later.
std::size_t secretBytesLeft(const unsigned char* block, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += block[i] == kSecret;
    return n;
}

void* volatile g_sink;

TEST(HeapWipe, AHeapBlockGivenBackIsWiped) {
    struct Row {
        const char* what;
        std::size_t size, resized;  // resized 0: freed
    };
    const Row rows[] = {
        {"freed", 4000, 0},
        {"grown past its block", 4000, 100000},
        {"shrunk below half", 4000, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto* block = static_cast<unsigned char*>(std::malloc(row.size));
        ASSERT_NE(block, nullptr);
        std::memset(block, kSecret, row.size);
        // Keeps the block from being merged into the top of the heap, where a later call could
        // hand the same bytes out again before they are looked at.
        g_sink = std::malloc(64);
        if (row.resized == 0) {
            std::free(block);
        } else {
            auto* moved = static_cast<unsigned char*>(std::realloc(block, row.resized));
            ASSERT_NE(moved, nullptr);
            ASSERT_NE(moved, block);
            const std::size_t kept = row.resized < row.size ? row.resized : row.size;
            EXPECT_EQ(secretBytesLeft(moved, 0, kept), kept);
            std::free(moved);
        }
        // Reading a block given back: what this test is about.
        EXPECT_EQ(secretBytesLeft(block, 64, row.size), 0u);
        std::free(g_sink);
    }
}

TEST(HeapWipe, ABlockInAMappingOfItsOwnGrowsInPlaceOfACopy) {
    // 1 MiB is above glibc's mmap threshold: the block has a mapping of its own.
    std::size_t size = 1 << 20;
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i * 7);
    for (std::size_t next = 2 << 20; next <= (64u << 20); next += 1 << 20) {
        block = static_cast<unsigned char*>(std::realloc(block, next));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = size - 4096; i < size; ++i)
            ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << next;
        for (std::size_t i = size; i < next; ++i) block[i] = static_cast<unsigned char>(i * 7);
        size = next;
    }
    for (std::size_t i = 0; i < size; i += 4093)
        ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << i;
    EXPECT_GE(malloc_usable_size(block), size);
    std::free(block);
}

}  // namespace
