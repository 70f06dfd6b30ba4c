// Runs a fuzz target without libFuzzer, with any compiler: every seed of its corpus, then inputs
// made from the seeds by small mutations with a fixed seed, so that each run tries the same
// inputs. A finding ends the process as under libFuzzer (a sanitizer's report, a trap).
// Usage: <target>_replay CORPUS_DIR [GENERATED_INPUTS [LAST_INPUT_FILE]]
// Each generated input is written to LAST_INPUT_FILE before it runs, so a failure leaves the
// input behind to run again (with the same program and that file as its corpus).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

Input read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const Input& input) {
    // A copy of exactly the input's size, so that a read past its end is seen by the sanitizer.
    auto* copy = new std::uint8_t[std::max<std::size_t>(input.size(), 1)];
    std::copy(input.begin(), input.end(), copy);
    LLVMFuzzerTestOneInput(copy, input.size());
    delete[] copy;
}

class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : m_rng(seed) {}

    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

    // One to four edits of the kinds that find faults in parsers: flipped bits, bytes with
    // values at a boundary, bytes inserted or removed, a range repeated, the end cut off,
    // a piece of another seed.
    Input mutate(Input input, const std::vector<Input>& seeds) {
        static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '<', '>',
                                                  '"',  '&',  ',',  '\n', '{',  '}', '\\'};
        const std::size_t edits = 1 + below(4);
        for (std::size_t e = 0; e < edits; ++e) {
            const std::size_t at = below(input.size() + 1);
            switch (below(8)) {
                case 0:
                    if (!input.empty()) input[below(input.size())] ^= 1u << below(8);
                    break;
                case 1:
                    if (!input.empty())
                        input[below(input.size())] = kEdges[below(std::size(kEdges))];
                    break;
                case 2: input.insert(input.begin() + at, 1 + below(8), byte()); break;
                case 3:
                    if (at < input.size())
                        input.erase(input.begin() + at,
                                    input.begin() + at + 1 + below(input.size() - at));
                    break;
                case 4:
                    if (at < input.size()) {
                        const std::size_t n =
                            1 + below(std::min<std::size_t>(input.size() - at, 64));
                        const Input piece(input.begin() + at, input.begin() + at + n);
                        input.insert(input.begin() + at, piece.begin(), piece.end());
                    }
                    break;
                case 5: input.resize(at); break;
                case 6: {
                    const Input& other = seeds[below(seeds.size())];
                    if (other.empty()) break;
                    const std::size_t from = below(other.size());
                    const std::size_t n = 1 + below(other.size() - from);
                    input.insert(input.begin() + at, other.begin() + from,
                                 other.begin() + from + n);
                    break;
                }
                default:
                    // A little-endian 32-bit value at a boundary (lengths and counts).
                    if (input.size() >= 4) {
                        static constexpr std::uint32_t kWords[] = {
                            0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x10000};
                        const std::uint32_t w = kWords[below(std::size(kWords))];
                        const std::size_t p = below(input.size() - 3);
                        for (int i = 0; i < 4; ++i)
                            input[p + i] = static_cast<std::uint8_t>(w >> (8 * i));
                    }
                    break;
            }
        }
        return input;
    }

private:
    std::mt19937 m_rng;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [GENERATED_INPUTS [LAST_INPUT_FILE]]\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(argv[1]))
        if (item.is_regular_file()) files.push_back(item.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 2;
    }
    std::vector<Input> seeds;
    for (const auto& file : files) {
        seeds.push_back(read_file(file));
        run(seeds.back());
    }
    const long generated = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 300;
    const char* last = argc > 3 ? argv[3] : nullptr;
    Mutator mutator(20261215);
    Input previous;
    for (long i = 0; i < generated; ++i) {
        // Now and then a mutation of the previous input, so that edits pile up.
        const bool stack = !previous.empty() && mutator.below(4) == 0;
        Input input = mutator.mutate(stack ? previous : seeds[mutator.below(seeds.size())], seeds);
        if (last)
            std::ofstream(last, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(input.data()),
                       static_cast<std::streamsize>(input.size()));
        run(input);
        previous = std::move(input);
    }
    std::printf("%zu seeds and %ld generated inputs: no finding\n", seeds.size(), generated);
    return 0;
}
