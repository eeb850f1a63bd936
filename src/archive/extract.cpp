#include <cinttypes>
#include <memory>
#include <new>

#include "archive.h"
#include "lzss.h"
#include "platform.h"

namespace {

// No stream of n bytes decodes to more than 144 bytes for every 17 of it (a
// flag byte and eight 18-byte references), so a buffer of 9 * n bytes holds
// all a stream can give. A declared size beyond that is a lie that must not
// decide how much memory is taken.
uint64_t decode_capacity(const _PRE& entry) {
    uint64_t most = uint64_t{9} * entry.compressed_size;
    return entry.uncompressed_size < most ? entry.uncompressed_size : most;
}

// The path as mkdirs leaves it when every directory of it is there.
void rewrite_separators(char* path) {
    for (; *path; ++path) {
        if (*path == '/')
            *path = '\\';
    }
}

void print_size_lines(const _PRE& entry) {
    if (entry.compressed_size != 0) {
        std::printf("\t\t-Compressed size: %" PRIu32 " bytes\n", entry.compressed_size);
        std::printf("\t\t-Uncompressed size: %" PRIu32 " bytes\n", entry.uncompressed_size);
        if (entry.uncompressed_size == 0) {
            std::printf("\t\t-Ratio: n/a\n");
        } else {
            uint64_t ratio = uint64_t{entry.compressed_size} * 100 / entry.uncompressed_size;
            std::printf("\t\t-Ratio: %" PRIu64 "%%\n", ratio);
        }
    } else {
        std::printf("\t\t-Uncompressed\n");
        std::printf("\t\t-Size: %" PRIu32 " bytes\n", entry.uncompressed_size);
    }
}

}  // namespace

bool decompress_out(const unsigned char* data, FILE* out, const _PRE* entry) {
    const uint32_t capacity = static_cast<uint32_t>(decode_capacity(*entry));
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[capacity]);
    if (!buffer) {
        std::printf("\t\t-Not enough memory to decode this file!\n");
        return true;
    }
    const uint32_t decoded = unlzss(buffer.get(), capacity, data, entry->compressed_size);
    if (decoded < entry->uncompressed_size) {
        std::printf("\t\t-Compressed data ended early: %" PRIu32 " of %" PRIu32 " bytes!\n",
                    decoded, entry->uncompressed_size);
    }
    return std::fwrite(buffer.get(), 1, decoded, out) == decoded;
}

void extract_entry(_PRE* entry, unsigned char* data) {
    const bool safe = check_path(entry->name);
    FILE* out = nullptr;
    if (safe) {
        // Most entries go into directories that exist already, so the file is
        // tried first; only when that fails are its directories made (or
        // found) one by one and the file tried again.
        out = platform_create_entry_file(entry->name);
        if (out) {
            rewrite_separators(entry->name);
        } else {
            mkdirs(entry->name);
            out = platform_create_entry_file(entry->name);
        }
    }
    print_size_lines(*entry);
    if (!safe) {
        std::printf("\t\t-Unsafe path, not extracted!\n");
        return;
    }
    if (!out) {
        std::printf("\t\t-Could not create this file!\n");
        return;
    }
    bool written;
    if (entry->compressed_size != 0) {
        written = decompress_out(data, out, entry);
    } else {
        written = std::fwrite(data, 1, entry->uncompressed_size, out) == entry->uncompressed_size;
    }
    // The close flushes what the stream still buffers, so it can fail too.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed)
        std::printf("\t\t-Could not write this file!\n");
}
