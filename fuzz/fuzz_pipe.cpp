// A pipe must see what memory sees. For any input, the walk that looks past
// damage, from memory and from a reader that hands out pieces of random
// sizes, visits the same entries with the same fields, skips the same
// stretches and ends the same way, and read_checked of each entry (as it is
// visited) gives the same status and bytes. The walk that stops at damage
// agrees with it too: the same entries up to where the first stretch was
// skipped or the first damage found, and it never walks past a place the
// other had to skip; where the first finds nothing at all in a file of
// another kind, it says so.
// Archive::probe tells the same from a pipe as from memory (for inputs that
// both read whole), and the walk after it is the same walk.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/quarnix.h"

namespace {

struct Visit {
    quarnix::Entry entry;
    quarnix::Status read = quarnix::Status::ok;
    std::string bytes;
};

struct Skip {
    uint64_t from, to;
};

struct Walk {
    std::vector<Visit> visits;
    std::vector<Skip> skips;
    std::vector<quarnix::Finding> findings;
    quarnix::Status status = quarnix::Status::ok;
    uint64_t ended_at = 0;
};

bool same_entry(const quarnix::Entry& a, const quarnix::Entry& b) {
    return a.path == b.path && a.size == b.size && a.compressed_size == b.compressed_size &&
           a.crc == b.crc && a.offset == b.offset && a.data_offset == b.data_offset &&
           a.path_length == b.path_length;
}

bool same_visit(const Visit& a, const Visit& b) {
    return same_entry(a.entry, b.entry) && a.read == b.read && a.bytes == b.bytes;
}

bool same_walk(const Walk& a, const Walk& b) {
    if (a.status != b.status || a.ended_at != b.ended_at || a.visits.size() != b.visits.size() ||
        a.skips.size() != b.skips.size())
        return false;
    for (size_t i = 0; i < a.visits.size(); ++i) {
        if (!same_visit(a.visits[i], b.visits[i]))
            return false;
    }
    for (size_t i = 0; i < a.skips.size(); ++i) {
        if (a.skips[i].from != b.skips[i].from || a.skips[i].to != b.skips[i].to)
            return false;
    }
    if (a.findings.size() != b.findings.size())
        return false;
    for (size_t i = 0; i < a.findings.size(); ++i) {
        const quarnix::Finding &x = a.findings[i], &y = b.findings[i];
        if (x.kind != y.kind || x.offset != y.offset || x.value != y.value || x.path != y.path)
            return false;
    }
    return true;
}

Walk walk_of(const quarnix::Archive& archive, bool recover, bool read) {
    Walk walk;
    quarnix::WalkOptions options;
    options.recover = recover;
    options.on_skip = [&](uint64_t from, uint64_t to) { walk.skips.push_back({from, to}); };
    options.on_finding = [&](const quarnix::Finding& f) { walk.findings.push_back(f); };
    walk.status = archive.for_each_entry(
        [&](const quarnix::Entry& e) {
            Visit visit;
            visit.entry = e;
            if (read) {
                visit.read = archive.read_checked(e, [&](const unsigned char* data, size_t size) {
                    visit.bytes.append(reinterpret_cast<const char*>(data), size);
                    return true;
                });
            }
            walk.visits.push_back(std::move(visit));
            return true;
        },
        &walk.ended_at, options);
    return walk;
}

// A reader over `data` that hands out pieces of sizes drawn from `seed`,
// mostly small, now and then large, at times a single byte.
quarnix::Reader chunked(const uint8_t* data, size_t size, uint64_t seed) {
    struct State {
        size_t fed = 0;
        uint64_t rng;
    };
    auto state = std::make_shared<State>();
    state->rng = seed | 1;
    return [=](unsigned char* buffer, size_t want) {
        uint64_t& x = state->rng;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        size_t piece;
        switch (x % 4) {
            case 0:
                piece = 1 + (x >> 8) % 16;
                break;
            case 1:
                piece = 1 + (x >> 8) % 4096;
                break;
            case 2:
                piece = 1 + (x >> 8) % 70000;
                break;
            default:
                piece = want;
        }
        size_t n = size - state->fed;
        n = n < want ? n : want;
        n = n < piece ? n : piece;
        std::copy(data + state->fed, data + state->fed + n, buffer);
        state->fed += n;
        return n;
    };
}

void put_le32(std::string* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        (*out)[at + i] = static_cast<char>(v >> (8 * i));
}

// The input with a stored entry of a little over 2 MiB put before its first
// one, and its header's end moved by as much: the same walk, offset, but
// with its damage past what a pipe holds at once, so that what is held back
// and read again is put to the test. Empty when the input has no header.
std::string behind_a_big_entry(const uint8_t* data, size_t size, uint64_t seed) {
    if (size < 12)
        return std::string();
    const uint32_t big = (2u << 20) + static_cast<uint32_t>(seed % (256 << 10)) * 4 % (512 << 10);
    const std::string path = "big";
    const size_t extent = 16 + path.size() + 1 + big;  // a multiple of 4
    std::string out(reinterpret_cast<const char*>(data), 12);
    out.resize(12 + extent);
    for (size_t i = 0; i < big; ++i)
        out[12 + 20 + i] = static_cast<char>(i * 7 + (i >> 12));
    const uint32_t crc =
        quarnix::crc32_update(0, reinterpret_cast<const unsigned char*>(out.data()) + 32, big);
    put_le32(
        &out, 0,
        static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24) +
            static_cast<uint32_t>(extent));
    put_le32(&out, 12, big);
    put_le32(&out, 16, 0);
    put_le32(&out, 20, static_cast<uint32_t>(path.size() + 1));
    put_le32(&out, 24, crc);
    out.replace(28, path.size() + 1, path.c_str(), path.size() + 1);
    out.append(reinterpret_cast<const char*>(data) + 12, size - 12);
    return out;
}

uint64_t hash_of(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<quarnix::Archive> memory = quarnix::Archive::from_memory(data, size);
    if (!memory)
        std::abort();
    const uint64_t seed = hash_of(data, size);

    const Walk recovered = walk_of(*memory, true, true);
    const quarnix::Status probed = memory->probe();
    for (int round = 0; round < 2; ++round) {
        const std::unique_ptr<quarnix::Archive> piped =
            quarnix::Archive::from_reader(chunked(data, size, seed + round));
        if (!piped)
            std::abort();
        // Memory reads the first 64 KiB to tell; a pipe reads them too.
        if (round == 1 && piped->probe() != probed && size <= (64 << 10))
            std::abort();
        if (!same_walk(recovered, walk_of(*piped, true, true)))
            std::abort();
    }

    // Now and then the same behind a big entry, from a pipe as from memory.
    if (seed % 8 == 0) {
        const std::string big = behind_a_big_entry(data, size, seed);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(big.data());
        const std::unique_ptr<quarnix::Archive> whole =
            quarnix::Archive::from_memory(bytes, big.size());
        const std::unique_ptr<quarnix::Archive> piped =
            quarnix::Archive::from_reader(chunked(bytes, big.size(), seed >> 3));
        if (!whole || !piped ||
            !same_walk(walk_of(*whole, true, true), walk_of(*piped, true, true)))
            std::abort();
    }

    // Without recovery, from memory and from a pipe alike.
    const Walk plain = walk_of(*memory, false, true);
    {
        const std::unique_ptr<quarnix::Archive> piped =
            quarnix::Archive::from_reader(chunked(data, size, ~seed));
        if (!piped || !same_walk(plain, walk_of(*piped, false, true)))
            std::abort();
    }

    if (recovered.status != quarnix::Status::ok) {
        // No archive at all: too short, where neither walk sees anything, or
        // a file of another kind, in which the search found nothing.
        if (recovered.status != quarnix::Status::not_an_archive || !recovered.visits.empty())
            std::abort();
        if (size < 12 && plain.status != recovered.status)
            std::abort();
        return 0;
    }
    // Up to the first stretch skipped or damage found, the two walks are one.
    uint64_t first = recovered.skips.empty() ? UINT64_MAX : recovered.skips[0].from;
    for (const quarnix::Finding& f : recovered.findings) {
        if (f.kind != quarnix::Finding::count_differs && f.offset < first)
            first = f.offset;
    }
    std::vector<const Visit*> before[2];
    for (const Visit& v : recovered.visits) {
        if (v.entry.offset < first)
            before[0].push_back(&v);
    }
    for (const Visit& v : plain.visits) {
        if (v.entry.offset < first)
            before[1].push_back(&v);
    }
    if (before[0].size() != before[1].size())
        std::abort();
    for (size_t i = 0; i < before[0].size(); ++i) {
        if (!same_visit(*before[0][i], *before[1][i]))
            std::abort();
    }
    // Damage that ends the plain walk is skipped by the other, from there or before.
    if (plain.status != quarnix::Status::ok && first > plain.ended_at)
        std::abort();
    if (first == UINT64_MAX &&
        (plain.status != quarnix::Status::ok || plain.visits.size() != recovered.visits.size()))
        std::abort();
    return 0;
}
