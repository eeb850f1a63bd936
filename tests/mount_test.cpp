// pre mount, end to end: archives built here mounted with libfuse, their
// tree and bytes read back through the kernel, then unmounted, each through
// the harness that keeps a failing mount test quick and clean.
#include <poll.h>
#include <sys/sysmacros.h>

#include "mount_harness.h"
#include "quarnix/lzss.h"

namespace {

TEST(Mount, AnArchiveAsAReadOnlyFileSystem) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string big = text_of(3'000'000);
    TestEntry damaged = checked_compressed("broken", big.substr(0, 200000));
    damaged.data.resize(damaged.data.size() / 2);
    damaged.compressed_size = static_cast<uint32_t>(damaged.data.size());
    MountBox t({checked_stored("a.txt", "first"), checked_compressed("dir/big.txt", big),
                checked_stored("dir\\sub\\c", "c"), checked_stored("a.txt", "second"),
                stored("../escape", "x"), stored("/rooted", "x"), stored("\\rooted", "x"),
                stored("d\\..\\up", "x"), checked_stored("C:drive", "c:"),
                checked_stored("t:1/x:y", "xy"), damaged});
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << "the mount did not come up: " << mount.log();

    // The tree: both separators, the later duplicate, names with ':' as this
    // system holds them, rooted and ".." paths left out;
    // every byte of the damaged entry before the damage, then EIO.
    std::map<std::string, std::string> tree = tree_of(t.mnt);
    tree.erase("broken");
    EXPECT_EQ(shown(tree), shown({{"C:drive", "c:"},
                                  {"a.txt", "second"},
                                  {"dir/", ""},
                                  {"dir/big.txt", big},
                                  {"dir/sub/", ""},
                                  {"dir/sub/c", "c"},
                                  {"t:1/", ""},
                                  {"t:1/x:y", "xy"}}));
    for (const char* hidden : {"../escape", "/rooted", "\\rooted", "d\\..\\up"}) {
        EXPECT_NE(mount.log().find("t.pre: " + std::string(hidden) + ": unsafe path, left out\n"),
                  std::string::npos)
            << hidden << ": " << mount.log();
    }
    std::error_code ec;
    EXPECT_EQ(fs::file_size(t.mnt + "/broken", ec), 200000u) << ec.message();
    {
        int error = 0;
        const std::string got = read_path(t.mnt + "/broken", &error);
        EXPECT_EQ(error, EIO) << "the bytes past the damage give an error";
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), 200000u);
        EXPECT_TRUE(same_bytes(got, big.substr(0, got.size())));
        EXPECT_NE(mount.log().find("t.pre: broken: compressed data ended early\n"),
                  std::string::npos)
            << mount.log();
    }

    // Random offsets in the entry of several windows.
    const int fd = open((t.mnt + "/dir/big.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t seed = 7;
    for (int i = 0; i < 100; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t offset = (seed >> 20) % big.size();
        char buffer[4096];
        const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        ASSERT_GT(n, 0);
        ASSERT_TRUE(
            same_bytes(std::string(buffer, static_cast<size_t>(n)), big.substr(offset, 4096)))
            << "at " << offset;
    }
    close(fd);

    // Read-only: every write fails.
    EXPECT_LT(open((t.mnt + "/a.txt").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_LT(open((t.mnt + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(mkdir((t.mnt + "/d").c_str(), 0755), 0);

    // Unmounting ends the process, with status 0.
    EXPECT_EQ(mount.unmount(), 0);
    EXPECT_FALSE(mount.mounted());
    EXPECT_TRUE(fs::is_empty(t.mnt));
}

// A path that ends in a separator names directories, as extraction makes
// them, never a file; a later entry at a directory's name is left out.
TEST(Mount, APathEndingInASeparatorIsADirectory) {
    SKIP_UNLESS_MOUNTABLE();
    MountBox t({checked_stored("slash/", ""), checked_stored("back\\", ""),
                checked_stored("deep\\er/", ""), checked_stored("full/", "x"),
                checked_stored("slash/in", "in"), checked_stored("back", "late")});
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    EXPECT_EQ(
        tree_of(t.mnt),
        (std::map<std::string, std::string>{
            {"back/", ""}, {"deep/", ""}, {"deep/er/", ""}, {"slash/", ""}, {"slash/in", "in"}}));
    // Bytes under a path that names directories alone have no file to be:
    // named, and the status is 2, as in list, test and extract.
    EXPECT_EQ(mount.unmount(), 2);
    EXPECT_NE(mount.log().find("back: a directory stands at its name"), std::string::npos)
        << mount.log();
    EXPECT_NE(mount.log().find("full/: the path of the entry at offset "), std::string::npos)
        << mount.log();
}

// A later entry of a path replaces the earlier one in the tree, whatever
// separator it is spelled with and whichever way either is stored.
TEST(Mount, ALaterEntryOfAPathReplacesTheEarlierOne) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string long_text = text_of(300000);
    MountBox t({checked_stored("a/b.txt", "the first, stored"),
                checked_compressed("d\\e", long_text), checked_stored("f", "short"),
                checked_compressed("a\\b.txt", long_text.substr(0, 2000)),
                checked_stored("d/e", "stored now"), checked_compressed("f", long_text)});
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    EXPECT_EQ(shown(tree_of(t.mnt)), shown({{"a/", ""},
                                            {"a/b.txt", long_text.substr(0, 2000)},
                                            {"d/", ""},
                                            {"d/e", "stored now"},
                                            {"f", long_text}}));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(t.mnt + "/d/e", ec), 10u) << ec.message();
    EXPECT_EQ(mount.unmount(), 0);
}

// The mount decodes a compressed entry in segments of a little over this
// much output, each begun from the seek point where the one before ended.
constexpr uint64_t kSegment = 256 << 10;

// Reads that begin exactly where a segment begins (and just around it) give
// the right bytes and end, from the cache and with none.
TEST(Mount, AReadBeginningAtASeekPointGivesItsBytes) {
    SKIP_UNLESS_MOUNTABLE();
    // Text whose ring can be rebuilt from the point before, and text whose
    // phrase runs through it all, so that its ring cannot.
    for (const std::string& big : {words_of(4 * kSegment + 5000), text_of(4 * kSegment + 5000)}) {
        MountBox t({checked_compressed("big", big)});
        // The first mount finds the seek points; the next ones take those
        // it saved, with the cache and without.
        for (const char* cache : {"cache=64M", "cache=0", "cache=64M"}) {
            SCOPED_TRACE(cache);
            Mount mount({"-o", cache, t.archive(), t.mnt}, t.mnt, t.log());
            ASSERT_TRUE(mount.up()) << mount.log();
            // Past the page cache, so that each read reaches the mount at its
            // own offset.
            const int fd = open((t.mnt + "/big").c_str(), O_RDONLY | O_DIRECT);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            char buffer[100];
            // The k-th segment begins between k * (kSegment + 14) and
            // k * (kSegment + 32): every offset there, the last segment
            // first, then the first first.
            for (int pass = 0; pass < 2; ++pass) {
                for (uint64_t i = 1; i <= 4; ++i) {
                    const uint64_t k = pass == 0 ? 5 - i : i;
                    for (uint64_t at = k * (kSegment + 13); at <= k * (kSegment + 33); ++at) {
                        const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
                        ASSERT_EQ(n, static_cast<ssize_t>(sizeof buffer)) << "at " << at;
                        ASSERT_TRUE(same_bytes(std::string(buffer, sizeof buffer),
                                               big.substr(at, sizeof buffer)))
                            << "at " << at;
                    }
                }
            }
            close(fd);
            EXPECT_EQ(mount.unmount(), 0);
        }
    }
}

// Every file through the page cache, compressed ones too: they map, and
// what was read once is kept there for the next open.
TEST(Mount, CompressedFilesMapAndStayInThePageCache) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string text = text_of(700000);
    MountBox t({checked_compressed("c.txt", text), checked_stored("s.txt", text)});
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    for (const char* name : {"c.txt", "s.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = t.mnt + "/" + name;
        int error = 0;
        EXPECT_TRUE(same_bytes(read_path(path, &error), text));
        EXPECT_EQ(error, 0);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        void* map = mmap(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
        // Resident before the mapping is touched: the first read left them.
        const size_t pages = (text.size() + 4095) / 4096;
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(map, text.size(), resident.data()), 0);
        size_t kept = 0;
        for (unsigned char r : resident)
            kept += r & 1;
        EXPECT_EQ(kept, pages);
        EXPECT_TRUE(same_bytes(std::string(static_cast<const char*>(map), text.size()), text));
        munmap(map, text.size());
        close(fd);
    }
    EXPECT_EQ(mount.unmount(), 0);
}

// A file whose bytes differ from its CRC-32 fails the read that completes its
// first pass, and every read after; the mount names it.
TEST(Mount, AFileThatFailsItsCrcGivesAnError) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string text = text_of(500000);
    TestEntry bad_compressed = checked_compressed("bad.z", text);
    bad_compressed.crc ^= 1;
    TestEntry bad_stored = checked_stored("bad.s", text);
    bad_stored.crc ^= 0x80000000u;
    MountBox t({bad_compressed, bad_stored, checked_compressed("good.z", text),
                checked_stored("good.s", text)});
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    for (const char* name : {"good.z", "good.s"}) {
        int error = 0;
        EXPECT_TRUE(same_bytes(read_path(t.mnt + "/" + name, &error), text)) << name;
        EXPECT_EQ(error, 0) << name;
    }
    for (const char* name : {"bad.z", "bad.s"}) {
        SCOPED_TRACE(name);
        int error = 0;
        const std::string got = read_path(t.mnt + "/" + name, &error);
        EXPECT_EQ(error, EIO);
        EXPECT_LT(got.size(), text.size());
        EXPECT_TRUE(same_bytes(got, text.substr(0, got.size())));
        // Again, from a fresh open: never the whole file.
        const std::string again = read_path(t.mnt + "/" + name, &error);
        EXPECT_EQ(error, EIO);
        EXPECT_LT(again.size(), text.size());
        EXPECT_NE(mount.log().find(std::string(name) + ": CRC-32 mismatch"), std::string::npos)
            << mount.log();
    }
    EXPECT_EQ(mount.unmount(), 0);
}

// SIGTERM, SIGINT and SIGHUP unmount and end the mount with status 0,
// however its mount point was named, in the background or not.
TEST(Mount, ASignalUnmountsWhateverTheMountPointsForm) {
    SKIP_UNLESS_MOUNTABLE();
    struct Case {
        int signal;
        const char* mountpoint;  // as given, from the root
        Serve run;
    };
    for (const Case& c :
         {Case{SIGTERM, "mnt", Serve::background}, Case{SIGINT, "sub/../mnt", Serve::background},
          Case{SIGHUP, "link", Serve::background}, Case{SIGTERM, "./link/", Serve::foreground}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " at " + c.mountpoint);
        MountBox t({checked_stored("a", "a")});
        t.box.make_dir("sub");
        fs::create_directory_symlink("mnt", t.box.path("link"));
        Mount mount({"t.pre", c.mountpoint}, t.mnt, t.log(), t.box.root(), c.run);
        if (c.run == Serve::background) {
            ASSERT_EQ(mount.launched(), 0) << mount.log();
        }
        ASSERT_TRUE(mount.up()) << mount.log();
        int error = 0;
        EXPECT_EQ(read_path(t.mnt + "/a", &error), "a");
        mount.signal(c.signal);
        EXPECT_EQ(mount.wait_end(), 0) << mount.log();
        EXPECT_FALSE(mount.mounted());
        EXPECT_TRUE(fs::is_empty(t.mnt));
    }
}

// What cannot be mounted is refused before anything is mounted: one line,
// status 2.
TEST(Mount, WhatCannotBeMountedIsRefused) {
    SKIP_UNLESS_MOUNTABLE();
    struct Case {
        std::vector<std::string> args;  // from the root, where t.pre and mnt are
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"passwd", "mnt"}, "pre: passwd: not a PRE archive\n"},
        {{"empty", "mnt"}, "pre: empty: not a PRE archive\n"},
        {{"missing.pre", "mnt"}, "pre: missing.pre: No such file or directory\n"},
        {{"adir", "mnt"}, "pre: adir: cannot open\n"},
        {{"t.pre", "full"}, "pre: full: not an empty directory\n"},
        {{"t.pre", "nowhere"}, "pre: nowhere: No such file or directory\n"},
        {{"t.pre", "passwd"}, "pre: passwd: not a directory\n"},
        {{"t.pre", "passwd", "mnt"}, "pre: passwd: not a PRE archive\n"},
        {{"-o", "rw", "t.pre", "t.pre", "mnt"},
         "pre: -o rw: a mount of several archives is read-only\n"},
        {{"-o", "cache=lots", "t.pre", "mnt"},
         "pre: -o cache=lots: not a size (bytes, or a number with K, M or G)\n"},
        {{"-o", "attr_timeout=soon", "t.pre", "mnt"},
         "pre: -o attr_timeout=soon: not a number of seconds\n"},
        {{"-o", "kernel_cache,no_such_option", "t.pre", "mnt"},
         "pre: -o kernel_cache,no_such_option: unknown option(s): `-o no_such_option'\n"},
        {{"-o", "max_read=many", "t.pre", "mnt"},
         "pre: -o max_read=many: invalid parameter in option `max_read=many'\n"},
    };
    for (const Case& c : cases) {
        std::string shown_args;
        for (const std::string& a : c.args)
            shown_args += " " + a;
        SCOPED_TRACE("pre mount" + shown_args);
        MountBox t({checked_stored("a", "a")});
        t.box.put("passwd", "root:x:0:0:root:/root:/bin/bash\n");
        t.box.put("empty", "");
        t.box.make_dir("adir");
        t.box.put("full/x", "x");
        Mount mount(c.args, t.mnt, t.log(), t.box.root());
        EXPECT_EQ(mount.wait_end(), 2);
        EXPECT_EQ(mount.log(), c.err);
        EXPECT_FALSE(mount.mounted());
    }
}

// Past damage the mount looks for the next entry, as extraction does, and
// names the bytes it skipped; with --no-recover its tree ends there.
TEST(Mount, TheTreeGoesOnPastDamage) {
    SKIP_UNLESS_MOUNTABLE();
    const std::vector<TestEntry> entries = {checked_stored("before", "b"),
                                            checked_compressed("after/c", text_of(50000)),
                                            checked_stored("after/d", "d")};
    std::string image = build_archive(entries);
    TestArchive layout;
    layout.entries = entries;
    const std::vector<uint32_t> offsets = entry_offsets(layout);
    // Seven bytes that are no entry's where the second entry begins, the
    // entry area's end moved past them.
    image.insert(offsets[1], "\xFF\xFF\xFF\xFF\xFF\xFF\xFF");
    const uint32_t end = static_cast<uint32_t>(image.size());
    for (int i = 0; i < 4; ++i)
        image[i] = static_cast<char>((end >> (8 * i)) & 0xFF);
    for (const bool recover : {true, false}) {
        SCOPED_TRACE(recover ? "recovering" : "--no-recover");
        Sandbox box;
        box.put("t.pre", image);
        box.make_dir("mnt");
        const std::string mnt = fs::canonical(box.path("mnt")).string();
        std::vector<std::string> args = {box.path("t.pre"), mnt};
        if (!recover)
            args.insert(args.begin(), "--no-recover");
        Mount mount(args, mnt, box.beside("mount.log"));
        ASSERT_TRUE(mount.up()) << mount.log();
        std::map<std::string, std::string> expected = {{"before", "b"}};
        if (recover) {
            expected["after/"] = "";
            expected["after/c"] = text_of(50000);
            expected["after/d"] = "d";
        }
        EXPECT_EQ(shown(tree_of(mnt)), shown(expected));
        // Damage named makes the run's status 2, as in list.
        EXPECT_EQ(mount.unmount(), 2);
        const std::string skipped = "t.pre: bytes " + std::to_string(offsets[1]) + "-" +
                                    std::to_string(offsets[1] + 6) +
                                    " skipped: no entry can be read there\n";
        EXPECT_EQ(mount.log().find(skipped) != std::string::npos, recover) << mount.log();
    }
}

// libfuse's own options reach libfuse and the kernel; those of its
// high-level interface are applied by the mount.
TEST(Mount, LibfusesOptionsAreTakenAndApplied) {
    SKIP_UNLESS_MOUNTABLE();
    MountBox t({checked_stored("d/a", "a"), checked_compressed("b", text_of(100000))});
    Mount mount({"-o",
                 "kernel_cache,max_read=65536,attr_timeout=5,entry_timeout=5,negative_timeout=2,"
                 "allow_other,default_permissions,auto_cache,uid=1234,gid=4321,umask=0227",
                 "-o", "max_idle_threads=4,noforget", t.archive(), t.mnt},
                t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    struct stat st;
    ASSERT_EQ(stat((t.mnt + "/d/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0440));
    ASSERT_EQ(stat((t.mnt + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0550));
    std::string line;
    {
        std::ifstream in("/proc/self/mountinfo");
        while (std::getline(in, line) && line.find(" " + t.mnt + " ") == std::string::npos) {
        }
    }
    EXPECT_NE(line.find("max_read=65536"), std::string::npos) << line;
    EXPECT_NE(line.find("allow_other"), std::string::npos) << line;
    int error = 0;
    EXPECT_TRUE(same_bytes(read_path(t.mnt + "/b", &error), text_of(100000)));
    EXPECT_EQ(mount.unmount(), 0);
}

// The kernel's read ahead of the mount is widened to 512 KiB where the process
// may set it (as root), so that a long read keeps several reads in flight.
TEST(Mount, ALongReadIsAskedOfTheMountHalfAMebibyteAhead) {
    SKIP_UNLESS_MOUNTABLE();
    if (geteuid() != 0 || access("/sys/class/bdi", W_OK) != 0)
        GTEST_SKIP() << "only root may set a mount's read ahead";
    const std::string text = text_of(3 << 20);
    MountBox t({checked_compressed("b", text)});
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    struct stat st;
    ASSERT_EQ(stat(t.mnt.c_str(), &st), 0);
    const std::string setting = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                                std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    std::ifstream in(setting);
    unsigned kib = 0;
    in >> kib;
    EXPECT_EQ(kib, 512u) << setting;
    int error = 0;
    EXPECT_TRUE(same_bytes(read_path(t.mnt + "/b", &error), text));
    EXPECT_EQ(mount.unmount(), 0);
}

// Several archives as one tree, each later one's entries over the earlier
// ones': the tree that extracting them in that order gives, read-only.
TEST(Mount, SeveralArchivesAsTheTreeTheirExtractionGives) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string text = text_of(400000);
    const std::vector<std::vector<TestEntry>> archives = {
        {checked_stored("readme", "base"), checked_compressed("data/big", text),
         checked_stored("data/keep", "kept"), checked_stored("dir/x", "x"),
         checked_stored("base-only", "b")},
        {checked_stored("readme", "patched once"), checked_stored("data\\big", "small now"),
         checked_stored("new/dir/file", "new"), checked_stored("dir", "a file at a directory"),
         checked_stored("empty/", "")},
        {checked_compressed("readme", text.substr(0, 5000)), checked_stored("new/dir/file", "last"),
         checked_stored("data/keep/deeper", "a directory at a file")},
    };
    Sandbox extracted;
    MountBox t({});
    std::vector<std::string> args;
    std::vector<std::string> extract_args;
    for (size_t i = 0; i < archives.size(); ++i) {
        const std::string name = "p" + std::to_string(i) + ".pre";
        t.box.put(name, build_archive(archives[i]));
        extracted.put(name, build_archive(archives[i]));
        args.push_back(t.box.path(name));
        extract_args.push_back(extracted.arg(name));
    }
    args.push_back(t.mnt);
    extracted.run(extract_args);
    Mount mount(args, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    std::map<std::string, std::string> tree = extracted.tree();
    EXPECT_EQ(shown(tree_of(t.mnt)), shown(tree));
    EXPECT_EQ(tree.count("readme"), 1u);
    EXPECT_LT(open((t.mnt + "/readme").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(mount.unmount(), 0);
}

// Bytes process `pid` has read so far (its archive reads among them).
uint64_t bytes_read_by(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

// The seek points found during a mount are kept in the cache folder when it
// ends and taken by the next mount of the same archive, which then reads
// near the end of a large compressed file without decoding what is before;
// a stale, damaged or foreign file of them is left unused.
TEST(Mount, SeekPointsAreKeptForTheNextMount) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string text = words_of(8 << 20);
    const TestEntry entry = checked_compressed("big", text);
    const uint64_t stream = entry.data.size();
    MountBox t({entry});
    t.box.put("other.pre", build_archive({checked_compressed("big", text.substr(0, 6 << 20))}));
    const std::string dir = t.box.beside("cache/quarnix");
    auto index_files = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            names.push_back(e.path().string());
        return names;
    };
    // What the mount reads of the archive for one read near the file's end.
    auto read_near_end = [&](const std::string& archive, std::vector<std::string> args) {
        args.push_back(archive);
        args.push_back(t.mnt);
        Mount mount(args, t.mnt, t.log());
        EXPECT_TRUE(mount.up()) << mount.log();
        const int fd = open((t.mnt + "/big").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        const uint64_t before = bytes_read_by(mount.pid());
        const off_t size = lseek(fd, 0, SEEK_END);
        char buffer[4096];
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, size - 8192), 4096);
        const uint64_t read = bytes_read_by(mount.pid()) - before;
        if (archive == t.archive()) {
            EXPECT_TRUE(same_bytes(std::string(buffer, sizeof buffer),
                                   text.substr(text.size() - 8192, 4096)));
        }
        close(fd);
        EXPECT_EQ(mount.unmount(), 0) << mount.log();
        return read;
    };

    EXPECT_GT(read_near_end(t.archive(), {}), stream / 2);
    std::vector<std::string> saved = index_files();
    ASSERT_EQ(saved.size(), 1u);
    const std::string index = read_file(saved[0]);
    // A few dozen bytes a point (the places and the decoder's state) and its
    // ring, compressed: never more than the ring's 4 KiB and a little.
    const uint64_t points = text.size() / kSegment;
    EXPECT_LT(index.size(), 100 + points * (64 + quarnix::lzss_compress_bound(4096)));
    EXPECT_GT(index.size(), 100 + points * 64) << "the rings are kept";
    EXPECT_LT(read_near_end(t.archive(), {}), stream / 4) << "the saved points are used";

    // Damaged: one byte changed.
    std::string damaged = index;
    damaged[damaged.size() / 2] ^= 0x10;
    std::ofstream(saved[0], std::ios::binary) << damaged;
    EXPECT_GT(read_near_end(t.archive(), {}), stream / 2);
    EXPECT_EQ(read_file(saved[0]), index) << "saved again, whole";

    // Foreign: another archive's points where this one's are.
    read_near_end(t.box.path("other.pre"), {});
    ASSERT_EQ(index_files().size(), 2u);
    for (const std::string& name : index_files()) {
        if (name != saved[0])
            fs::copy_file(name, saved[0], fs::copy_options::overwrite_existing);
    }
    EXPECT_GT(read_near_end(t.archive(), {}), stream / 2);

    // Stale: the archive is not the one they were found in.
    EXPECT_LT(read_near_end(t.archive(), {}), stream / 4);
    const auto later = fs::last_write_time(t.archive()) + std::chrono::seconds(5);
    fs::last_write_time(t.archive(), later);
    EXPECT_GT(read_near_end(t.archive(), {}), stream / 2);

    // -o noindex: none used, none saved.
    for (const std::string& name : index_files())
        fs::remove(name);
    read_near_end(t.archive(), {"-o", "noindex"});
    EXPECT_TRUE(index_files().empty());
}

// A first pass over a large compressed file is decoded ahead of the reader
// in pieces: the same bytes at every --jobs, the same EIO where the CRC-32
// is wrong, nothing left running after a reader that stopped, and seek
// points that the next mount uses.
TEST(Mount, AFirstPassOverALargeCompressedFileIsDecodedAhead) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string text = words_of(12 << 20);
    const TestEntry entry = checked_compressed("big", text);
    const uint64_t stream = entry.data.size();
    ASSERT_GE(stream, uint64_t{5} << 20) << "too small to be decoded in pieces";
    TestEntry bad = checked_compressed("bad", text);
    bad.crc ^= 1;
    MountBox t({entry, bad, checked_compressed("stopped", text)});
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--jobs", "1"}, {"-j3"}}) {
        SCOPED_TRACE(args.empty() ? "every core" : args.back());
        args.push_back(t.archive());
        args.push_back(t.mnt);
        Mount mount(args, t.mnt, t.log());
        ASSERT_TRUE(mount.up()) << mount.log();
        // A reader that stops after 1 MiB, its file decoded ahead past it.
        const int fd = open((t.mnt + "/stopped").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string first(1 << 20, '\0');
        EXPECT_EQ(read(fd, &first[0], first.size()), static_cast<ssize_t>(first.size()));
        EXPECT_TRUE(same_bytes(first, text.substr(0, first.size())));
        int error = 0;
        EXPECT_TRUE(same_bytes(read_path(t.mnt + "/big", &error), text));
        EXPECT_EQ(error, 0);
        const std::string got = read_path(t.mnt + "/bad", &error);
        EXPECT_EQ(error, EIO);
        EXPECT_LT(got.size(), text.size());
        EXPECT_TRUE(same_bytes(got, text.substr(0, got.size())));
        EXPECT_NE(mount.log().find("bad: CRC-32 mismatch"), std::string::npos) << mount.log();
        close(fd);
        EXPECT_EQ(mount.unmount(), 0) << mount.log();
    }
    // The points that the pass found serve the next mount.
    Mount mount({t.archive(), t.mnt}, t.mnt, t.log());
    ASSERT_TRUE(mount.up()) << mount.log();
    const int fd = open((t.mnt + "/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const uint64_t before = bytes_read_by(mount.pid());
    char buffer[4096];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size() - 8192)), 4096);
    EXPECT_LT(bytes_read_by(mount.pid()) - before, stream / 4);
    EXPECT_TRUE(
        same_bytes(std::string(buffer, sizeof buffer), text.substr(text.size() - 8192, 4096)));
    close(fd);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// True once process `pid` has ended (reaped here when it is a child of this
// process), within `seconds`.
bool ended_within(pid_t pid, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        int st = 0;
        waitpid(pid, &st, WNOHANG);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
}

// A test program killed while its mount is up (as at ctest's timeout)
// leaves neither the mount nor the mount's process: its reaper takes both.
TEST(Mount, NothingOutlivesATestProgramThatIsKilled) {
    SKIP_UNLESS_MOUNTABLE();
    for (const Serve run : {Serve::foreground, Serve::background}) {
        SCOPED_TRACE(run == Serve::foreground ? "in the foreground" : "in the background");
        MountBox t({checked_stored("a.txt", "a")});
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t test = fork();
        if (test == 0) {
            // The test program, up to the point where it is killed.
            close(report[0]);
            Mount mount({t.archive(), t.mnt}, t.mnt, t.log(), "", run);
            const pid_t served = mount.up() ? mount.pid() : -1;
            const ssize_t ignored = write(report[1], &served, sizeof served);
            (void)ignored;
            for (;;)
                pause();
        }
        close(report[1]);
        pid_t served = -1;
        struct pollfd wait_for = {report[0], POLLIN, 0};
        if (poll(&wait_for, 1, 15000) == 1 &&
            read(report[0], &served, sizeof served) != sizeof served)
            served = -1;
        close(report[0]);
        kill(test, SIGKILL);
        int st = 0;
        waitpid(test, &st, 0);
        ASSERT_GT(served, 0) << "the mount did not come up: " << read_file(t.log());
        EXPECT_TRUE(ended_within(served, 10)) << "pre mount, process " << served;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (is_mounted(t.mnt) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(is_mounted(t.mnt));
        if (is_mounted(t.mnt))
            take_down_mount(t.mnt);
        if (!ended_within(served, 0))
            kill(served, SIGKILL);
    }
}

}  // namespace
