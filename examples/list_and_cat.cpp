// Lists a PRE archive, or writes one member's bytes to standard output:
//   list_and_cat ARCHIVE            one line per entry: size, packed size, CRC, path
//   list_and_cat ARCHIVE MEMBER     the member's content, as stored in the archive
#include <cinttypes>
#include <cstdio>
#include <string>

#include <quarnix/quarnix.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: list_and_cat ARCHIVE [MEMBER]\n");
        return 2;
    }
    quarnix::Status status;
    const auto archive = quarnix::Archive::open(argv[1], &status);
    if (!archive) {
        std::fprintf(stderr, "list_and_cat: %s: %s\n", argv[1], quarnix::status_text(status));
        return 2;
    }
    bool found = false;
    quarnix::Status read = quarnix::Status::ok;
    status = archive->for_each_entry([&](const quarnix::Entry& entry) {
        if (argc == 2) {
            std::printf("%10" PRIu32 " %10" PRIu32 " %08" PRIX32 " %s\n", entry.size,
                        entry.compressed_size, entry.crc, entry.path.c_str());
            return true;
        }
        if (entry.path != argv[2])
            return true;
        found = true;
        read = archive->read(entry, [](const unsigned char* data, size_t size) {
            return std::fwrite(data, 1, size, stdout) == size;
        });
        return false;
    });
    if (status != quarnix::Status::ok || read != quarnix::Status::ok) {
        std::fprintf(stderr, "list_and_cat: %s: %s\n", argv[1],
                     quarnix::status_text(status != quarnix::Status::ok ? status : read));
        return 2;
    }
    if (argc == 3 && !found) {
        std::fprintf(stderr, "list_and_cat: %s: no member %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
