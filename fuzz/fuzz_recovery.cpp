// Recovery brings back every entry that damage did not touch. The input
// chooses an archive (entries stored and compressed, sizes, contents) and
// one damage: bits flipped, a run zeroed, bytes deleted or inserted (noise or
// zeros), a truncation, the archive header overwritten, the entry area's end
// moved by one bit, the entry count changed. The model marks each entry whose
// header, path or data lost a byte as touched; every untouched entry with
// content must be visited by the walk that looks past damage, from memory and
// from a pipe, and read back exact, unless a touched entry before it, taken as
// its damaged header says, reaches over it (the reader names that entry's
// bytes as wrong). An archive left as it was is walked with nothing said.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/quarnix.h"

namespace {

struct Rng {
    uint64_t x;
    uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

void put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

struct Packed {
    std::string path, content;
    uint64_t start = 0, end = 0;  // header to the data's end
};

// An archive of `count` entries drawn from `rng`.
std::string make_archive(Rng& rng, size_t count, std::vector<Packed>* entries) {
    std::string image(12, '\0');
    for (size_t i = 0; i < count; ++i) {
        Packed p;
        p.path = "d" + std::to_string(i % 3) + "/e" + std::to_string(i);
        const size_t size = rng.below(8) == 0 ? 0 : 1 + rng.below(rng.below(2) ? 300 : 5000);
        const bool noise = rng.below(3) == 0;
        for (size_t j = 0; j < size; ++j)
            p.content +=
                noise ? static_cast<char>(rng.next() >> 24) : "entry row text "[(j + i) % 15];
        std::string data = p.content;
        uint32_t packed = 0;
        if (size > 0 && rng.below(2)) {
            std::string out(quarnix::lzss_compress_bound(size), '\0');
            const uint64_t n = quarnix::lzss_compress(
                reinterpret_cast<unsigned char*>(&out[0]), out.size(),
                reinterpret_cast<const unsigned char*>(data.data()), size, 1);
            if (n > 0 && n < size) {
                data = out.substr(0, n);
                packed = static_cast<uint32_t>(n);
            }
        }
        p.start = image.size();
        std::string header(16, '\0');
        put32(&header, 0, static_cast<uint32_t>(size));
        put32(&header, 4, packed);
        put32(&header, 8, static_cast<uint32_t>(p.path.size() + 1));
        put32(&header, 12,
              quarnix::crc32_update(0, reinterpret_cast<const unsigned char*>(p.content.data()),
                                    p.content.size()));
        image += header + p.path + std::string(1, '\0') + data;
        p.end = image.size();
        image.resize((image.size() + 3) & ~size_t{3}, '\0');
        entries->push_back(std::move(p));
    }
    put32(&image, 0, static_cast<uint32_t>(image.size()));
    put32(&image, 8, static_cast<uint32_t>(count));
    return image;
}

struct Got {
    std::string path, content;
    quarnix::Status read;
};

std::vector<Got> walk(const quarnix::Archive& archive, bool* said) {
    std::vector<Got> got;
    quarnix::WalkOptions options;
    options.recover = true;
    options.on_skip = [&](uint64_t, uint64_t) { *said = true; };
    options.on_finding = [&](const quarnix::Finding& f) {
        *said = *said || f.kind != quarnix::Finding::count_differs;
    };
    archive.for_each_entry(
        [&](const quarnix::Entry& e) {
            Got g;
            g.path = e.path;
            g.read = archive.read_checked(e, [&](const unsigned char* data, size_t size) {
                g.content.append(reinterpret_cast<const char*>(data), size);
                return true;
            });
            got.push_back(std::move(g));
            return true;
        },
        nullptr, options);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    Rng rng{0x9E3779B97F4A7C15ull};
    for (size_t i = 0; i < size; ++i)
        rng.x = (rng.x ^ data[i]) * 0x100000001B3ull | 1;
    std::vector<Packed> entries;
    const std::string clean = make_archive(rng, 1 + data[0] % 12, &entries);
    std::string image = clean;
    const uint64_t n = image.size();
    const uint64_t at =
        12 + (uint64_t{data[2]} << 16 | uint64_t{data[3]} << 8 | data[4]) % (n - 12);
    const uint64_t run = 1 + (uint64_t{data[5]} << 8 | data[6]) % (data[7] % 2 ? 64 : 4096);
    std::vector<bool> touched(entries.size(), false);
    auto touch = [&](uint64_t lo, uint64_t hi) {
        for (size_t i = 0; i < entries.size(); ++i)
            touched[i] = touched[i] || (lo < entries[i].end && entries[i].start < hi);
    };
    auto cut = [&](uint64_t p) {
        for (size_t i = 0; i < entries.size(); ++i)
            touched[i] = touched[i] || (entries[i].start < p && p < entries[i].end);
    };
    int64_t shift = 0;  // what entries at or past `at` moved by
    switch (data[1] % 9) {
        case 0:
            image[at] = static_cast<char>(image[at] ^ (1 << (data[5] % 8)));
            touch(at, at + 1);
            break;
        case 1:
            for (uint64_t i = at; i < at + run && i < n; ++i)
                image[i] = '\0';
            touch(at, at + run);
            break;
        case 2:
            image.erase(at, run);
            touch(at, at + run);
            cut(at);
            shift = -static_cast<int64_t>(run);
            break;
        case 3:
        case 4: {
            std::string added;
            for (uint64_t i = 0; i < run; ++i)
                added += data[1] % 9 == 3 ? static_cast<char>(rng.next() >> 24) : '\0';
            image.insert(at, added);
            cut(at);
            shift = static_cast<int64_t>(run);
            break;
        }
        case 5:
            image.resize(at);
            touch(at, n);
            break;
        case 6:
            for (int i = 0; i < 12; ++i)
                image[i] = static_cast<char>(rng.next() >> 24);
            break;
        case 7:
            image[data[5] % 4] = static_cast<char>(image[data[5] % 4] ^ (1 << (data[6] % 8)));
            break;
        default:
            put32(&image, 8, get32(image, 8) + 1 + data[5] % 5);
            break;
    }
    // Where a touched entry that still begins where it did reaches, as its
    // damaged header says: what begins inside that may be passed over.
    std::vector<bool> covered(entries.size(), false);
    for (size_t k = 0; k < entries.size(); ++k) {
        if (!touched[k] || entries[k].start + 16 > image.size() ||
            (shift != 0 && entries[k].start >= at))
            continue;
        const uint64_t s = entries[k].start;
        const uint64_t data_size = get32(image, s + 4) ? get32(image, s + 4) : get32(image, s);
        const uint64_t reach = s + 16 + get32(image, s + 8) + data_size;
        for (size_t i = k + 1; i < entries.size(); ++i) {
            const uint64_t moved =
                entries[i].start >= at ? entries[i].start + shift : entries[i].start;
            covered[i] = covered[i] || moved < reach + 4;
        }
    }
    std::unique_ptr<quarnix::Archive> memory =
        quarnix::Archive::from_memory(image.data(), image.size());
    size_t fed = 0;
    std::unique_ptr<quarnix::Archive> piped =
        quarnix::Archive::from_reader([&](unsigned char* buffer, size_t want) {
            const size_t left = image.size() - fed;
            const size_t give = want < left ? want : left;
            const size_t piece = give < 777 ? give : 777;
            std::memcpy(buffer, image.data() + fed, piece);
            fed += piece;
            return piece;
        });
    if (!memory || !piped)
        return 0;
    for (const quarnix::Archive* archive : {memory.get(), piped.get()}) {
        bool said = false;
        const std::vector<Got> got = walk(*archive, &said);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (touched[i] || covered[i] || entries[i].content.empty())
                continue;
            bool back = false;
            for (const Got& g : got)
                back = back || (g.path == entries[i].path && g.content == entries[i].content &&
                                g.read == quarnix::Status::ok);
            if (!back)
                std::abort();  // an untouched entry was lost
        }
        if (image == clean && said)
            std::abort();  // damage said of a whole archive
    }
    return 0;
}
