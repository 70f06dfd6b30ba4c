// The application's sync step as a whole process: open the local copy, merge the remote copy
// against their common ancestor, and write the merge's encoded vault over LOCAL (the bytes the
// sync engine keeps and pushes; it does not save again after a merge).
//   tessarn_merge_cli LOCAL REMOTE ANCESTOR PASSWORD
#include <fstream>
#include <iostream>

#include "tessarn/bridge/api.h"

namespace {

// One read of the whole file, as the sync engine reads one (a character at a time through a
// stream iterator took a tenth of the merge's time).
bool read(const char* path, tessarn::bridge::Bytes& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamsize size = in.tellg();
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessarn::bridge;
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " LOCAL REMOTE ANCESTOR PASSWORD\n";
        return 2;
    }
    Bytes local, remote, ancestor;
    if (!read(argv[1], local) || !read(argv[2], remote) || !read(argv[3], ancestor)) {
        std::cerr << "cannot read the copies\n";
        return 1;
    }
    auto opened = open_vault(local, argv[4], "local");
    if (!opened) {
        std::cerr << "open: " << opened.error().message() << "\n";
        return 1;
    }
    auto merged = merge_with_remote(remote, ancestor);
    if (!merged) {
        std::cerr << "merge: " << merged.error().message() << "\n";
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(merged->bytes.data()),
              static_cast<std::streamsize>(merged->bytes.size()));
    return out ? 0 : 1;
}
