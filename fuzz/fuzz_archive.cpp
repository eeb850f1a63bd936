// The walk and the whole extraction over any archive, once with one job and
// once with eight, each into a scratch root of its own. Both must report the
// same results in the same order and leave the same tree, nothing may exist
// beside the two roots, and the working directory must be as it was. The same
// again looking past damage; and the walk that looks past damage must find
// the same entries and skip the same stretches from a pipe as from memory,
// and extract from a pipe (fed in pieces of random sizes) as from memory,
// with recovery and without: the same results and the same tree. No
// extraction leaves a name that no reported entry needed.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/quarnix.h"
#include "scratch_folder.h"
#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

std::string base;
std::string roots[2];

void set_up() {
    base = make_scratch_folder("quarnix-fuzz");
    roots[0] = base + "/one";
    roots[1] = base + "/eight";
    for (const std::string& root : roots)
        fs::create_directory(root);
}

// The places the last extraction's reported entries may have made: the path
// of each entry written (whole or not), and the directories of each that
// could not be created (its directories are made first, as they must be for
// a path that ends with a separator). What was skipped or refused makes none.
std::vector<std::string> written;

// Every event of one extraction, in order.
std::string extract_in(const std::string& root, const quarnix::Archive& archive, int jobs,
                       bool recover = false) {
    written.clear();
    const fs::path cwd = fs::current_path();
    std::string events;
    quarnix::ExtractOptions options;
    options.jobs = jobs;
    options.recover = recover;
    options.on_skip = [&](uint64_t from, uint64_t to) {
        events += "skip|" + std::to_string(from) + "|" + std::to_string(to) + "\n";
    };
    options.on_entry = [&](const quarnix::Entry& entry, const quarnix::EntryResult& result) {
        if (result.status == quarnix::Status::ok ||
            result.status == quarnix::Status::stream_short ||
            result.status == quarnix::Status::crc_mismatch)
            written.push_back(entry.path);
        if (result.status == quarnix::Status::cannot_create) {
            const size_t last = entry.path.find_last_of("/\\");
            if (last != std::string::npos)
                written.push_back(entry.path.substr(0, last + 1));
        }
        events += entry.path + "|" + std::to_string(entry.path_length) + "|" +
                  quarnix::status_text(result.status) + "|" + std::to_string(result.decoded) + "\n";
    };
    options.on_end = [&](quarnix::Status status, uint64_t offset) {
        events += std::string("end|") + quarnix::status_text(status) + "|" +
                  std::to_string(offset) + "\n";
    };
    const quarnix::Status status = quarnix::extract(archive, root, options);
    events += quarnix::status_text(status);
    if (fs::current_path() != cwd)
        std::abort();
    return events;
}

std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_directory()) {
            tree[rel + "/"] = "";
            continue;
        }
        tree[rel] = whole_file(e.path().string());
    }
    return tree;
}

// The entries and stretches of a walk that looks past damage.
std::string recovering_walk(const quarnix::Archive& archive) {
    std::string events;
    quarnix::WalkOptions options;
    options.recover = true;
    options.on_skip = [&](uint64_t from, uint64_t to) {
        events += "skip|" + std::to_string(from) + "|" + std::to_string(to) + "\n";
    };
    uint64_t ended_at = 0;
    const quarnix::Status status = archive.for_each_entry(
        [&](const quarnix::Entry& e) {
            events += e.path + "|" + std::to_string(e.offset) + "|" + std::to_string(e.size) + "\n";
            return true;
        },
        &ended_at, options);
    return events + quarnix::status_text(status) + "|" + std::to_string(ended_at);
}

// Every directory below the root holds the place of an entry written, and
// every file is such a place: nothing else (no temporary file) is left.
void nothing_unneeded(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> places;
    for (std::string path : written) {
        std::replace(path.begin(), path.end(), '\\', '/');
        places.push_back(fs::path(path).lexically_normal().string() + "/");
    }
    for (const auto& item : tree) {
        const std::string& name = item.first;
        const std::string as_place = name.back() == '/' ? name : name + "/";
        bool needed = false;
        for (const std::string& place : places)
            needed = needed || place.compare(0, as_place.size(), as_place) == 0;
        if (!needed)
            std::abort();
    }
}

// A reader over `data` that gives pieces of sizes drawn from `seed`, as a
// pipe gives a little at a time.
quarnix::Reader chunked(const uint8_t* data, size_t size, uint64_t seed) {
    auto fed = std::make_shared<size_t>(0);
    auto rng = std::make_shared<uint64_t>(seed | 1);
    return [=](unsigned char* buffer, size_t want) {
        uint64_t& x = *rng;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const size_t piece = x & 1 ? 1 + (x >> 8) % 64 : 1 + (x >> 8) % 8192;
        size_t n = size - *fed;
        n = n < want ? n : want;
        n = n < piece ? n : piece;
        std::copy(data + *fed, data + *fed + n, buffer);
        *fed += n;
        return n;
    };
}

void clear_roots() {
    for (const std::string& root : roots) {
        for (const auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (base.empty())
        set_up();
    const std::unique_ptr<quarnix::Archive> archive = quarnix::Archive::from_memory(data, size);
    if (!archive)
        std::abort();
    const std::string one = extract_in(roots[0], *archive, 1);
    const std::string eight = extract_in(roots[1], *archive, 8);
    const std::map<std::string, std::string> tree = tree_of(roots[0]);
    if (one != eight || tree != tree_of(roots[1]))
        std::abort();
    nothing_unneeded(tree);
    for (const auto& e : fs::directory_iterator(base)) {
        const std::string name = e.path().filename().string();
        if (name != "one" && name != "eight")
            std::abort();
    }
    clear_roots();
    const std::string one_past = extract_in(roots[0], *archive, 1, true);
    const std::string eight_past = extract_in(roots[1], *archive, 8, true);
    const std::map<std::string, std::string> tree_past = tree_of(roots[0]);
    if (one_past != eight_past || tree_past != tree_of(roots[1]))
        std::abort();
    nothing_unneeded(tree_past);
    clear_roots();
    uint64_t seed = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        seed = (seed ^ data[i]) * 1099511628211ull;
    for (const bool recover : {false, true}) {
        const std::unique_ptr<quarnix::Archive> piped =
            quarnix::Archive::from_reader(chunked(data, size, seed + recover));
        if (!piped || extract_in(roots[0], *piped, 8, recover) != (recover ? one_past : one) ||
            tree_of(roots[0]) != (recover ? tree_past : tree))
            std::abort();
        for (const auto& e : fs::directory_iterator(base)) {
            const std::string name = e.path().filename().string();
            if (name != "one" && name != "eight")
                std::abort();
        }
        clear_roots();
    }
    size_t fed = 0;
    const std::unique_ptr<quarnix::Archive> piped =
        quarnix::Archive::from_reader([&](unsigned char* buffer, size_t want) {
            // A pipe gives a little at a time.
            size_t n = size - fed < want ? size - fed : want;
            n = n < 4093 ? n : 4093;
            std::copy(data + fed, data + fed + n, buffer);
            fed += n;
            return n;
        });
    if (!piped || recovering_walk(*archive) != recovering_walk(*piped))
        std::abort();
    return 0;
}
