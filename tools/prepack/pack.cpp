#include "pack.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "lzss.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxArchive = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool read_whole(const std::string& path, std::vector<unsigned char>* content) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    content->clear();
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        content->insert(content->end(), buf, buf + n);
    bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool collect_files(const std::string& dir, const std::string& skip, std::vector<PackFile>* files) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "prepack: %s: not a directory\n", dir.c_str());
        return false;
    }
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path rel = entry.path().lexically_relative(dir);
        if (entry.is_symlink(ec)) {
            std::fprintf(stderr, "prepack: %s: symbolic link skipped\n", entry.path().c_str());
            continue;
        }
        if (entry.is_directory(ec))
            continue;
        if (!entry.is_regular_file(ec)) {
            std::fprintf(stderr, "prepack: %s: not a regular file, skipped\n",
                         entry.path().c_str());
            continue;
        }
        if (!skip.empty() && fs::equivalent(entry.path(), skip, ec)) {
            std::fprintf(stderr, "prepack: %s: the archive itself, skipped\n",
                         entry.path().c_str());
            continue;
        }
        std::string archive_path;
        for (const fs::path& part : rel) {
            const std::string name = part.string();
            if (name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "prepack: %s: a name with \":\" or \"\\\" cannot be unpacked safely\n",
                             entry.path().c_str());
                return false;
            }
            if (!archive_path.empty())
                archive_path += '\\';
            archive_path += name;
        }
        files->push_back({archive_path, entry.path().string()});
    }
    if (ec) {
        std::fprintf(stderr, "prepack: %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}

bool write_archive(FILE* out, const std::vector<PackFile>& files, const PackOptions& options) {
    unsigned char header[12] = {};
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) {
        std::fprintf(stderr, "prepack: cannot write the archive\n");
        return false;
    }
    uint64_t offset = sizeof header;
    std::vector<unsigned char> content;
    std::vector<unsigned char> stream;
    for (const PackFile& file : files) {
        const uint64_t name_length = file.archive_path.size() + 1;
        // Sized before it is read, so that a file too large for the format is
        // refused without being loaded.
        std::error_code ec;
        const uint64_t size = fs::file_size(file.disk_path, ec);
        if (!ec && offset + 16 + name_length + size > kMaxArchive) {
            std::fprintf(stderr, "prepack: %s: the archive would pass 4 GiB - 1 bytes\n",
                         file.disk_path.c_str());
            return false;
        }
        if (!read_whole(file.disk_path, &content)) {
            std::fprintf(stderr, "prepack: %s: cannot be read\n", file.disk_path.c_str());
            return false;
        }
        if (offset + 16 + name_length + content.size() > kMaxArchive) {
            std::fprintf(stderr, "prepack: %s: the archive would pass 4 GiB - 1 bytes\n",
                         file.disk_path.c_str());
            return false;
        }
        uint64_t stream_size = 0;
        if (!options.store && !content.empty()) {
            stream.resize(lzss_compress_bound(content.size()));
            stream_size = lzss_compress(stream.data(), content.size() - 1, content.data(),
                                        content.size(), options.level);
        }
        // Compressed only where the stream is shorter than the file; the
        // capacity of size - 1 makes the encoder give up on anything longer.
        const bool packed = stream_size != 0;
        const unsigned char* data = packed ? stream.data() : content.data();
        const uint64_t data_size = packed ? stream_size : content.size();

        unsigned char entry[16];
        put_le32(entry, static_cast<uint32_t>(content.size()));
        put_le32(entry + 4, static_cast<uint32_t>(packed ? stream_size : 0));
        put_le32(entry + 8, static_cast<uint32_t>(name_length));
        put_le32(entry + 12, crc32_update(0, content.data(), content.size()));
        const uint64_t end = offset + 16 + name_length + data_size;
        const size_t pad = static_cast<size_t>((4 - end % 4) % 4);
        const unsigned char zeros[4] = {};
        bool ok = std::fwrite(entry, 1, 16, out) == 16 &&
                  std::fwrite(file.archive_path.c_str(), 1, name_length, out) == name_length &&
                  std::fwrite(data, 1, data_size, out) == data_size &&
                  std::fwrite(zeros, 1, pad, out) == pad;
        if (!ok) {
            std::fprintf(stderr, "prepack: cannot write the archive\n");
            return false;
        }
        if (options.verbose) {
            std::fprintf(stderr, "%s: %zu -> %llu bytes%s\n", file.archive_path.c_str(),
                         content.size(), static_cast<unsigned long long>(data_size),
                         packed ? "" : " (stored)");
        }
        offset = end + pad;
        if (offset > kMaxArchive) {
            std::fprintf(stderr, "prepack: %s: the archive would pass 4 GiB - 1 bytes\n",
                         file.disk_path.c_str());
            return false;
        }
    }
    put_le32(header, static_cast<uint32_t>(offset));
    put_le32(header + 8, static_cast<uint32_t>(files.size()));
    if (std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, out) != 12) {
        std::fprintf(stderr, "prepack: cannot write the archive\n");
        return false;
    }
    return true;
}
