// The editor over any archive and any sequence of edits. The input is two
// bytes giving the length of a script, the script, then the archive, which
// goes into a file in a scratch folder of this process. An archive the walk
// finds damaged is refused and its file left as it was. Otherwise the script
// adds, replaces, removes and renames entries, commit writes them, and then:
// the file reads cleanly as the list the editor showed, every entry kept is a
// byte-for-byte copy of its header, path and data in the old order, a renamed
// one keeps its data, an added one holds what was added, and nothing but the
// archive is left in the folder. A failed commit leaves the file as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

std::string folder;
std::string archive_path;

void set_up() {
    folder = make_scratch_folder("quarnix-fuzz-editor");
    archive_path = folder + "/a.pre";
}

void spill(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
}

// Only the archive itself stands in the folder.
void nothing_beside() {
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename() != "a.pre")
            std::abort();
    }
}

uint64_t data_length(const quarnix::Entry& e) {
    return e.compressed_size != 0 ? e.compressed_size : e.size;
}

// The entry's header, path field and data as the file holds them.
std::string raw_of(const std::string& file, const quarnix::Entry& e) {
    const uint64_t end = e.data_offset + data_length(e);
    if (end > file.size())
        std::abort();
    return file.substr(e.offset, end - e.offset);
}

std::string content_of(const quarnix::Archive& archive, const quarnix::Entry& e,
                       quarnix::Status* status) {
    std::string bytes;
    *status = archive.read_checked(e, [&](const unsigned char* data, size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    return bytes;
}

std::string stored(std::string path) {
    for (char& c : path)
        c = c == '/' ? '\\' : c;
    return path;
}

// Reads the script a byte at a time; zeros once it runs out.
struct Script {
    const uint8_t* p;
    size_t left;
    uint8_t next() {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (folder.empty())
        set_up();
    if (size < 2)
        return 0;
    size_t script_size = data[0] | size_t{data[1]} << 8;
    script_size = script_size < size - 2 ? script_size : size - 2;
    Script script{data + 2, script_size};
    const uint8_t* archive_bytes = data + 2 + script_size;
    const size_t archive_size = size - 2 - script_size;
    const std::string before(reinterpret_cast<const char*>(archive_bytes), archive_size);
    spill(archive_path, archive_bytes, archive_size);

    const std::unique_ptr<quarnix::Archive> old =
        quarnix::Archive::from_memory(archive_bytes, archive_size);
    if (!old)
        std::abort();
    std::vector<quarnix::Entry> old_entries;
    const quarnix::Status walked = old->for_each_entry([&](const quarnix::Entry& e) {
        old_entries.push_back(e);
        return true;
    });

    quarnix::EditOptions options;
    options.jobs = 1;
    options.level = 1;
    quarnix::Status opened = quarnix::Status::ok;
    std::unique_ptr<quarnix::Editor> editor = quarnix::Editor::open(archive_path, options, &opened);
    // What walks may still be refused: no archive by the listing's rule, or
    // a header that does not agree with its entries.
    const bool refusable =
        opened == quarnix::Status::not_an_archive || opened == quarnix::Status::damaged;
    if (editor ? walked != quarnix::Status::ok : walked == quarnix::Status::ok && !refusable)
        std::abort();
    if (!editor) {
        if ((walked != quarnix::Status::ok && opened != walked && !refusable) ||
            whole_file(archive_path) != before)
            std::abort();
        nothing_beside();
        return 0;
    }

    // Paths the script may name: the archive's own and a few of its own.
    std::vector<std::string> names;
    for (const quarnix::Entry& e : old_entries) {
        if (names.size() < 8)
            names.push_back(e.path);
    }
    for (const char* n : {"a", "b\\c", "b/c", "A", "d\\e\\f", "..\\x", ""})
        names.push_back(n);
    std::map<std::string, std::string> added;  // by stored path: the last bytes added
    while (script.left > 0) {
        const uint8_t op = script.next();
        const std::string& name = names[script.next() % names.size()];
        switch (op % 4) {
            case 0:
            case 3: {
                std::string content;
                const size_t n = script.next() % 64;
                for (size_t i = 0; i < n; ++i)
                    content += static_cast<char>(script.next());
                // Some are long and say the same thing often, for the encoder.
                if (op & 4)
                    content = std::string(size_t{script.next()} * 97,
                                          content.empty() ? 'x' : content[0]) +
                              content;
                quarnix::EntryChange change;
                const quarnix::Status s =
                    editor->add_bytes(name, content.data(), content.size(), op % 4 == 3, &change);
                if (s == quarnix::Status::ok && change != quarnix::EntryChange::kept)
                    added[stored(name)] = content;
                break;
            }
            case 1:
                if (editor->remove(name) == quarnix::Status::ok)
                    added.erase(stored(name));
                break;
            default: {
                const std::string& to = names[script.next() % names.size()];
                const bool replace = op & 8;
                if (editor->rename(name, to, replace) == quarnix::Status::ok) {
                    auto it = added.find(stored(name));
                    if (it != added.end()) {
                        const std::string moved = it->second;
                        added.erase(it);
                        added[stored(to)] = moved;
                    }
                }
            }
        }
    }
    const std::vector<quarnix::EditEntry> planned = editor->entries();
    const bool changed = editor->changed();
    const quarnix::Status committed = editor->commit();
    editor.reset();
    nothing_beside();
    const std::string after = whole_file(archive_path);
    if (committed != quarnix::Status::ok) {
        if (after != before)
            std::abort();
        return 0;
    }
    if (!changed) {
        if (after != before)
            std::abort();
        return 0;
    }

    const std::unique_ptr<quarnix::Archive> now =
        quarnix::Archive::from_memory(after.data(), after.size());
    if (!now)
        std::abort();
    std::vector<quarnix::Entry> new_entries;
    if (now->for_each_entry([&](const quarnix::Entry& e) {
            new_entries.push_back(e);
            return true;
        }) != quarnix::Status::ok)
        std::abort();
    if (new_entries.size() != planned.size())
        std::abort();
    uint64_t last_kept = 0;
    for (size_t i = 0; i < planned.size(); ++i) {
        const quarnix::EditEntry& plan = planned[i];
        const quarnix::Entry& e = new_entries[i];
        if (e.path != plan.path || e.size != plan.size)
            std::abort();
        quarnix::Status status;
        const std::string content = content_of(*now, e, &status);
        switch (plan.change) {
            case quarnix::EntryChange::kept:
                if (raw_of(after, e) != raw_of(before, plan.original) ||
                    plan.original.offset < last_kept)
                    std::abort();
                last_kept = plan.original.offset;
                break;
            case quarnix::EntryChange::renamed: {
                quarnix::Status was;
                const std::string old_content = content_of(*old, plan.original, &was);
                if (status != was || content != old_content || e.crc != plan.original.crc ||
                    e.compressed_size != plan.original.compressed_size)
                    std::abort();
                break;
            }
            default: {
                auto it = added.find(e.path);
                if (status != quarnix::Status::ok || it == added.end() || it->second != content)
                    std::abort();
            }
        }
    }
    return 0;
}
