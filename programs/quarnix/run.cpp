#include "run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "test_pause.h"

namespace {

using quarnix::Entry;
using quarnix::EntryResult;
using quarnix::Status;

// The number of content workers: QUARNIX_JOBS when it is a whole number from
// 1 to 256, one per processor otherwise.
int extraction_jobs() {
    const char* value = std::getenv("QUARNIX_JOBS");
    if (value && *value) {
        int jobs = 0;
        const char* p = value;
        while (*p >= '0' && *p <= '9' && jobs <= 256)
            jobs = jobs * 10 + (*p++ - '0');
        if (*p == '\0' && jobs >= 1 && jobs <= 256)
            return jobs;
    }
    return 0;
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// A stored name as the listing shows it: bytes below 0x20 and 0x7F as cat -v
// shows them ("^J", "^[", "^?"), so that a name cannot move the cursor or
// start a terminal's escape sequence; every other byte as it is.
void add_shown_name(const unsigned char* name, size_t size, std::string& text) {
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = name[i];
        if (c < 0x20 || c == 0x7F) {
            text += '^';
            text += static_cast<char>(c == 0x7F ? '?' : c + '@');
        } else {
            text += static_cast<char>(c);
        }
    }
}

void add_decimal(uint64_t value, std::string& text) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        text += digits[--n];
}

void add_size_lines(const Entry& entry, std::string& text) {
    if (entry.compressed_size != 0) {
        text += "\t\t-Compressed size: ";
        add_decimal(entry.compressed_size, text);
        text += " bytes\n\t\t-Uncompressed size: ";
        add_decimal(entry.size, text);
        text += " bytes\n";
        if (entry.size == 0) {
            text += "\t\t-Ratio: n/a\n";
        } else {
            text += "\t\t-Ratio: ";
            add_decimal(uint64_t{entry.compressed_size} * 100 / entry.size, text);
            text += "%\n";
        }
    } else {
        text += "\t\t-Uncompressed\n\t\t-Size: ";
        add_decimal(entry.size, text);
        text += " bytes\n";
    }
}

void add_result_lines(const Entry& entry, const EntryResult& result, std::string& text) {
    if (result.status == Status::read_failed) {
        text += "\tCould not read this file!\n";
        return;
    }
    if (result.status == Status::no_memory) {
        text += "\t\t-Not enough memory to decode this file!\n";
        return;
    }
    if (result.status == Status::unsafe_path) {
        text += "\t\t-Unsafe path, not extracted!\n";
        return;
    }
    if (entry.compressed_size != 0 && result.decoded < entry.size) {
        text += "\t\t-Compressed data ended early: ";
        add_decimal(result.decoded, text);
        text += " of ";
        add_decimal(entry.size, text);
        text += " bytes!\n";
    }
    if (result.status == Status::write_failed)
        text += "\t\t-Could not write this file!\n";
    else if (result.status == Status::cannot_create)
        text += "\t\t-Could not create this file!\n";
}

// The listing of one entry, printed once its result is known. `text` is
// the caller's, so that its storage is reused from entry to entry.
void list_entry(const quarnix::Archive& archive, const Entry& entry, const EntryResult& result,
                std::string& text) {
    text = "\t-File: ";
    if (entry.path_length <= quarnix::kMostHeldPath) {
        add_shown_name(reinterpret_cast<const unsigned char*>(entry.path.data()), entry.path.size(),
                       text);
    } else {
        // Too long to hold: listed straight from the archive.
        print(text);
        text.clear();
        archive.read_path(entry, [&](const unsigned char* data, size_t size) {
            add_shown_name(data, size, text);
            print(text);
            text.clear();
            return true;
        });
    }
    text += "\n\t\t-CRC: 0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        text += "0123456789ABCDEF"[(entry.crc >> shift) & 0xF];
    text += '\n';
    add_size_lines(entry, text);
    add_result_lines(entry, result, text);
    print(text);
}

// The line a walk ends with when it ends early.
void list_end(Status status, uint64_t offset) {
    char line[112];
    switch (status) {
        case Status::not_an_archive:
            print("\tNot a PRE archive: the file is shorter than its 12-byte header!\n");
            break;
        case Status::damaged:
            std::snprintf(
                line, sizeof line,
                "\tDamaged archive: the entry at offset %u runs past the end of the file!\n",
                static_cast<unsigned>(offset));
            print(line);
            break;
        case Status::path_not_terminated:
            std::snprintf(
                line, sizeof line,
                "\tDamaged archive: the path of the entry at offset %u is not terminated!\n",
                static_cast<unsigned>(offset));
            print(line);
            break;
        case Status::no_memory:
            print("\t\t-Not enough memory to decode this file!\n");
            break;
        default:
            print("\tCould not read this file!\n");
            break;
    }
}

// Lists and extracts one archive below the working directory. Returns false
// when anything of it could not be listed or written, or a stop cancelled it.
bool process_archive(const char* path, int jobs, TestPause& pause) {
    std::printf("PRE File: %s\n", path);
    Status status = Status::ok;
    const std::unique_ptr<quarnix::Archive> archive = quarnix::Archive::open(path, &status);
    if (!archive) {
        if (status == Status::cannot_open)
            print("\tCould not open this file, check to make sure it exists!\n");
        else if (status == Status::too_large)
            print("\tThis file is too large to load!\n");
        else if (status == Status::no_memory)
            print("\t\t-Not enough memory to decode this file!\n");
        else
            print("\tCould not read this file!\n");
        return false;
    }
    quarnix::ExtractOptions options;
    options.jobs = jobs;
    // The listing shows each entry's CRC and never checks it.
    options.check_crc = false;
    // Each entry is decoded on the one thread that writes it.
    options.split_large = false;
    options.cancel = quarnix::platform_stop_flag();
    std::string text;
    options.on_entry = [&](const Entry& entry, const EntryResult& result) {
        list_entry(*archive, entry, result, text);
        pause.entry_done();
    };
    options.on_end = list_end;
    // The output root is the working directory.
    return quarnix::extract(*archive, ".", options) == Status::ok;
}

// Standard output goes out in large blocks, a terminal included, and is
// flushed at least every 100 ms while the run lasts, so that a person still
// sees the listing move; the pause flushes it before its prompt.
class PeriodicFlush {
  public:
    PeriodicFlush() {
        // The C library sizes a buffer it allocates itself by the device,
        // 1 KiB for a terminal: this one is given.
        static char buffer[1 << 16];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        try {
            thread_ = std::thread([this] {
                std::unique_lock<std::mutex> hold(lock_);
                while (!done_) {
                    if (!wake_.wait_for(hold, std::chrono::milliseconds(100),
                                        [this] { return done_; }))
                        std::fflush(stdout);
                }
            });
        } catch (const std::system_error&) {
            // Without the thread the listing is still whole, only later.
        }
    }
    ~PeriodicFlush() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int run(int argc, char** argv) {
    const std::atomic<bool>& stopped = *quarnix::platform_stop_flag();
    TestPause pause("quarnix");
    PeriodicFlush flush;
    quarnix::platform_enter_start_root();
    std::printf("Quarnix v1.0\n");
    if (argc <= 1) {
        std::printf("Not enough arguments given!\n\n");
        std::printf("To use this program properly, call it followed by a list of\n");
        std::printf("files to be processed. To get help, call it with the -h switch\n");
        quarnix::platform_pause();
        return 0;
    }
    std::printf("Working...\n");
    // A stop cancels the extraction: the entry in progress is removed, those
    // listed stay, and the program ends by the stop once the listing is out.
    quarnix::platform_catch_stops();
    const int jobs = extraction_jobs();
    // Status 2 once anything was not listed or written; after an -o that
    // failed, nothing is extracted until one succeeds.
    bool all_well = true;
    bool root_entered = true;
    for (int index = 1; index < argc && !stopped.load(); ++index) {
        const char* arg = argv[index];
        if (arg[0] != '-') {
            if (root_entered) {
                all_well = process_archive(arg, jobs, pause) && all_well;
            } else {
                std::printf("PRE File: %s\n", arg);
                print("\tNot extracted: the output directory could not be entered!\n");
                all_well = false;
            }
            continue;
        }
        if (arg[1] != 'o') {
            std::printf("Invalid program switch (%i): %s!\n", index, arg);
            return 1;
        }
        if (index + 1 >= argc) {
            std::printf("Missing output directory after switch (%i): %s!\n", index, arg);
            return 1;
        }
        ++index;
        root_entered = quarnix::platform_chdir(argv[index]);
        if (!root_entered) {
            std::printf("Could not enter output directory %s!\n", argv[index]);
            all_well = false;
        }
    }
    // A listing that could not be written all (a full disk, a closed pipe)
    // is a failure too.
    all_well = std::fflush(stdout) == 0 && !std::ferror(stdout) && all_well;
    quarnix::platform_end_by_stop();
    quarnix::platform_pause();
    quarnix::platform_end_by_stop();
    return all_well ? 0 : 2;
}
