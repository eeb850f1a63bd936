// Writes an archive of COUNT stored entries that all have one path, each of
// SIZE bytes: the case of a name replaced over and over.
//   one_path ARCHIVE COUNT SIZE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarnix/quarnix.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: one_path ARCHIVE COUNT SIZE\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    const std::string data(static_cast<size_t>(std::atol(argv[3])), 'x');
    quarnix::WriteOptions options;
    options.level = 0;
    std::unique_ptr<quarnix::Writer> writer = quarnix::Writer::create(argv[1], options);
    if (!writer)
        return 1;
    for (long i = 0; i < count; ++i) {
        if (writer->add_bytes("same.txt", data.data(), data.size()) != quarnix::Status::ok)
            return 1;
    }
    return writer->finish() == quarnix::Status::ok ? 0 : 1;
}
