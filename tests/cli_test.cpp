// pre as people use it, in one table: each row a command line, what stands
// in the folder and on its standard streams, and the standard output, the
// standard error, the exit status and the files it leaves. Paths are typed
// with either separator and shown with the system's; filters select the same
// way in every command; every refusal names its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "programs.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// Eight lower-case digits padded with zeros and no 0x before them, as the CRC-32 column of a
// listing shows them: 0x2a becomes 0000002a.
std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// A path as pre shows it: with the system's own separator.
std::string typed(std::string path) {
    // The parameter is a copy, so the caller's string keeps its separators. Both kinds are mapped,
    // so docs\guide.txt and docs/guide.txt give one result, and an expectation may be written
    // either way.
    for (char& c : path) {
        if (c == '/' || c == '\\')
            c = Platform::is_windows() ? '\\' : '/';
    }
    return path;
}

// Gives the same text at each call: fixture_entries packs it, takes its CRC from a second call,
// and the table expects it back from extract. A change that made two calls differ would break all
// three.
std::string source_text() {
    std::string t;
    // The names run from f0 to f19 and start again, so the text repeats every 20 lines (550 bytes)
    // and gives the compressor matches to find. The size is tested before a line is added and
    // nothing is cut off: at 1976 bytes one more line of 28 goes in, and the text ends whole at
    // 2004 bytes, 73 lines.
    for (int i = 0; t.size() < 2000; ++i)
        t += "int f" + std::to_string(i % 20) + "(void) { return 0; }\n";
    return t;
}

// The archive of every row: both separators, a compressed entry, an object
// file at the top.
std::vector<TestEntry> fixture_entries() {
    // The order of the entries is relied on elsewhere: lay_out cuts an archive at entry 3, and the
    // table takes sizes, CRCs and offsets from entries 2 and 3. It is also the order in which the
    // expected output names them. A new entry put before the last one means going through those
    // indexes again.
    TestEntry source = compressed("src\\main.c", source_text());
    // The CRC is that of the text before packing, not of the packed bytes, so it is taken from
    // source_text() and not from the entry's data.
    source.crc = crc_of(source_text());
    // guide.txt is stored with a backslash and notes.txt with a slash on purpose, so a member or
    // pattern typed one way has to find an entry stored the other way. They also share the
    // directory docs, which must select both in spite of their separators.
    return {stored("docs\\guide.txt", "guide", crc_of("guide")),
            stored("docs/notes.txt", "notes", crc_of("notes")), source,
            stored("top.o", "obj", crc_of("obj"))};
}

// What stands in the folder before each run.
void lay_out(Sandbox& box) {
    // The whole archive that most rows read, from the file or, with archive_in, from standard
    // input.
    box.put("t.pre", build_archive(fixture_entries()));
    // The same entries cut short near the end: docs still stands whole while top.o is lost, so a
    // run that asks for both meets a good member and a damaged one.
    TestArchive cut;
    cut.entries = fixture_entries();
    // entry_offsets gives where each entry begins, so this keeps the first three entries and four
    // bytes of top.o's header. The table counts on that 4: it expects the bytes from at[3] to
    // at[3] + 3 to be named as skipped. Change both together.
    cut.truncate_to = entry_offsets(cut)[3] + 4;
    box.put("cut.pre", build_archive(cut));
    // Plain text that holds no entry, for the rows that expect "not a PRE archive", as a file and
    // on standard input.
    box.put("passwd", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin\n");
    box.put("list.txt", "top.o\r\nsrc\n\ngone/*\n");
    // The length has to be given, since a string made from the bare literal would end at its first
    // NUL. It counts 14 bytes for docs\guide.txt, 5 for top.o and a NUL after each: 21.
    box.put("list0", std::string("docs\\guide.txt\0top.o\0", 21));
    // What the create rows pack. It lies in the sandbox's own src, apart from the src/main.c held
    // in the archive.
    box.put("src/file", "to pack");
    // A good archive with the same content as t.pre, so when a row on it fails, its permissions
    // are the reason and not its bytes.
    box.put("secret.pre", build_archive(fixture_entries()));
    box.make_dir("dir");
    // Starts empty, and is the folder whose content is compared after each run. Rows that extract
    // name it with -C, so whatever they make is seen there.
    box.make_dir("out");
    box.make_dir("ro");
    // Open to anyone, with a folder that is not and a file where a folder goes.
    box.make_dir("open/docs");
    // A file that bears the name of the folder src/main.c needs, so extracting src into open must
    // fail with "Not a directory".
    box.put("open/src", "a file");
    // With one component stripped, docs/guide.txt lands on this name, and -k must then leave the
    // file as it is and say so.
    box.put("open/guide.txt", "kept");
    // When the tests run as root, pre is run as another user, who could not write into folders
    // that root made with the usual modes. Without this the rows on open would fail for the wrong
    // reason, and those that extract to out would fail altogether.
    fs::permissions(box.path("open"), fs::perms::all);
    fs::permissions(box.path("out"), fs::perms::all);
    // Taken away last, after the content is written. A user without privileges could not write the
    // file once this is done.
    fs::permissions(box.path("secret.pre"), fs::perms::none);
    // Read and search for everyone, write for no one, not even the owner: listing and entering
    // work, while making a file inside gives "Permission denied". It comes after the folders are
    // filled, so the set-up itself is not refused.
    for (const char* locked : {"ro", "open/docs"})
        fs::permissions(box.path(locked), fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
}

// Everything below `root`: files with their content, directories with "/".
std::map<std::string, std::string> files_below(const std::string& root) {
    // A sorted map, so the comparison does not depend on the order in which the system lists a
    // directory.
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The generic form has / on every system, so the table's keys need no typed().
        const std::string rel = e.path().lexically_relative(root).generic_string();
        // The trailing slash keeps an empty directory apart from an empty file, as both have ""
        // for content. Extracting docs/guide.txt to out gives docs/ with "" and docs/guide.txt
        // with "guide". An empty map means that nothing at all was made.
        found[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : read_file(e.path());
    }
    return found;
}

// A pseudo-terminal: its master end here, its other end given to the program.
struct Terminal {
    // Stays -1 when no terminal could be opened, which tells the destructor that there is nothing
    // to close.
    int master = -1;
    // The path of the end the program opens. Empty means that a step of the set-up failed; the
    // constructor reports nothing itself, and the test checks this for the rows that need a
    // terminal.
    std::string slave;
    Terminal() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The other end can be opened only after both grantpt and unlockpt. On a failure here the
        // master may be open already, and the destructor still closes it.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        // ptsname returns a buffer that its next call may overwrite, so the name is copied at
        // once.
        slave = ptsname(master);
        // Should the program read it all the same, it meets an end at once
        // and fails this test instead of waiting.
        const char eof = '\x04';
        // Byte 4 is Ctrl-D, the usual end-of-file character of a terminal in line mode. At the
        // start of a line it makes a read return no bytes.
        EXPECT_EQ(write(master, &eof, 1), 1);
    }
    // Closing the master hangs up the other end, so the object has to live until the program has
    // ended.
    ~Terminal() {
        if (master >= 0)
            close(master);
    }
};

// What a row puts in place of a standard stream: t.pre, passwd or list.txt as input, a terminal as
// input or output, or a full device as output. A row has one value, so it replaces at most one
// stream.
enum class Stream { none, archive_in, text_in, list_in, terminal_in, terminal_out, full_out };

// Filled by position. The last three members have defaults and may be left out, but a row that
// sets system_words must write stream and made before it, if only as Stream::none and {}.
struct Row {
    // Names the row in a failure message, so it should tell the row from its neighbours.
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // Has no default, and each row states it. In this table 1 goes with a member not found or a
    // file that could not be made, and 2 with refusals, damage and failed output.
    int status;
    Stream stream = Stream::none;
    // Keys are relative to out/ and written with /, as files_below gives them. Left empty, it
    // claims that the run made nothing there, which is how the refusals are checked.
    std::map<std::string, std::string> made = {};  // below out/ afterwards
    // Such a row is skipped on Windows. It is set for rows that rest on permissions or terminals
    // as well as for those that quote an error text.
    bool system_words = false;                     // the reason is the system's own text
};

// Each row gets a new sandbox: lay_out fills it, the row's stream is turned into RunLimits, pre
// runs, and then both outputs, the status and the tree below out are compared in full. No row sees
// what another left, so rows can be added or moved freely.
TEST(Cli, OneTableOfWhatPeopleType) {
    const std::vector<TestEntry> entries = fixture_entries();
    TestArchive archive;
    archive.entries = entries;
    // Where each entry begins, counted from the start of the archive. The expected JSON and the
    // damage messages are built from these and not from fixed numbers, so they follow a change of
    // the fixture.
    const std::vector<uint32_t> at = entry_offsets(archive);
    // Where the truncated archive's entries were to end (it ends 4 bytes
    // into the fourth entry).
    const uint64_t cut_end = build_archive(archive).size();
    // JSON escapes a backslash, so on Windows the path shows two where it holds one; typed() would
    // give a single one and cannot serve here. The stored entry has a compressed_size of 0 beside
    // its size of 3.
    const std::string json =
        "[\n  {\"path\": \"" +
        std::string(Platform::is_windows() ? "src\\\\main.c" : "src/main.c") +
        "\", \"method\": \"lzss\", \"size\": " + std::to_string(entries[2].uncompressed_size) +
        ", \"compressed_size\": " + std::to_string(entries[2].compressed_size) +
        ", \"crc\": " + std::to_string(entries[2].crc) + ", \"offset\": " + std::to_string(at[2]) +
        "},\n  {\"path\": \"top.o\", \"method\": \"stored\", \"size\": 3, \"compressed_size\": 0, "
        "\"crc\": " +
        std::to_string(crc_of("obj")) + ", \"offset\": " + std::to_string(at[3]) + "}\n]\n";
    // The lines of test -v, one for each entry that passes. Rows join them in the archive's order.
    const std::string guide = typed("docs/guide.txt") + ": ok\n";
    const std::string notes = typed("docs/notes.txt") + ": ok\n";
    const std::string main_c = typed("src/main.c") + ": ok\n";
    const std::string top = "top.o: ok\n";
    const std::string head =
        "    Length  Method        Size  Cmpr  CRC-32    Name\n"
        "----------  ------  ----------  ----  --------  ----\n";
    // Output follows the archive's order, not the order typed: to?.[a-o] given before
    // src/mai[!x].? still yields main.c and then top.o, and extract -O of top.o and docs/guide.txt
    // writes guideobj. Messages about members not found follow the order typed, as with top and
    // then doc. Keep to this when adding a row.
    const Row rows[] = {
        // Separators: shown as the system's, typed either way.
        {"a listing shows the system's separator",
         {"list", "t.pre", "docs"},
         head + "         5  Stored           5    0%  " + hex(crc_of("guide")) + "  " +
             typed("docs/guide.txt") + "\n         5  Stored           5    0%  " +
             hex(crc_of("notes")) + "  " + typed("docs/notes.txt") +
             "\n----------          ----------  ----            ----\n"
             "        10                  10    0%            2 entries\n",
         "",
         0},
        {"JSON: the method, the offset and the CRC-32 of each entry",
         {"list", "--json", "t.pre", "src", "top.o"},
         json,
         "",
         0},
        {"a member typed with / finds an entry stored with \\",
         {"cat", "t.pre", "docs/guide.txt"},
         "guide",
         "",
         0},
        {"a member typed with \\ finds an entry stored with /",
         {"cat", "t.pre", "docs\\notes.txt"},
         "notes",
         "",
         0},
        {"a pattern typed with \\", {"test", "-v", "t.pre", "docs\\*.txt"}, guide + notes, "", 0},
        {"? and [...] in a pattern",
         {"test", "-v", "t.pre", "to?.[a-o]", "src/mai[!x].?"},
         main_c + top,
         "",
         0},
        {"a member of \".\" names every entry",
         {"test", "-v", "t.pre", "."},
         guide + notes + main_c + top,
         "",
         0},
        {"a member names whole components, not the start of one",
         {"cat", "t.pre", "top", "doc"},
         "",
         "pre: t.pre: top: not found in the archive\npre: t.pre: doc: not found in the archive\n",
         1},
        {"a * at the end of a pattern may match nothing",
         {"test", "-v", "t.pre", "top.o*", "docs/notes.txt*"},
         notes + top,
         "",
         0},
        {"a pattern matches a whole path, not a part of it",
         {"cat", "t.pre", "*o.o"},
         "",
         "pre: t.pre: *o.o: not found in the archive\n",
         1},
        {"extract: members of both separators",
         {"extract", "-C", "out", "t.pre", "docs/guide.txt", "src\\main.c"},
         "",
         "",
         0,
         Stream::none,
         {{"docs/", ""}, {"docs/guide.txt", "guide"}, {"src/", ""}, {"src/main.c", source_text()}}},
        // Filters.
        {"--exclude a pattern, at any depth",
         {"test", "-v", "--exclude", "*.txt", "t.pre"},
         main_c + top,
         "",
         0},
        {"--exclude a directory, typed with \\, and a second one",
         {"test", "-v", "t.pre", "--exclude", "docs\\", "--exclude", "top.o"},
         main_c,
         "",
         0},
        {"--exclude is matched from any component on",
         {"list", "--json", "t.pre", "--exclude", "main.c", "--exclude", "docs"},
         "[\n  {\"path\": \"top.o\", \"method\": \"stored\", \"size\": 3, \"compressed_size\": 0, "
         "\"crc\": " +
             std::to_string(crc_of("obj")) + ", \"offset\": " + std::to_string(at[3]) + "}\n]\n",
         "",
         0},
        {"--exclude matches whole components, never the end of one",
         {"test", "-v", "t.pre", "--exclude", "ain.c", "--exclude", "o"},
         guide + notes + main_c + top,
         "",
         0},
        {"an excluded member is left out quietly, as tar leaves it",
         {"cat", "t.pre", "top.o", "--exclude", "*.o"},
         "",
         "",
         0},
        {"--exclude of a directory and a member below it",
         {"extract", "-C", "out", "--exclude", "docs", "t.pre", "docs/guide.txt", "top.o"},
         "",
         "",
         0,
         Stream::none,
         {{"top.o", "obj"}}},
        // Names alone, for scripts.
        {"list -1: one path a line, as shown",
         {"list", "-1", "t.pre"},
         typed("docs/guide.txt") + "\n" + typed("docs/notes.txt") + "\n" + typed("src/main.c") +
             "\ntop.o\n",
         "",
         0},
        {"list --names --null: each path ended by NUL",
         {"list", "--names", "--null", "t.pre", "docs"},
         typed("docs/guide.txt") + std::string(1, '\0') + typed("docs/notes.txt") +
             std::string(1, '\0'),
         "",
         0},
        {"list -1 names what is missing as list does",
         {"list", "-1", "t.pre", "top.o", "gone"},
         "top.o\n",
         "pre: t.pre: gone: not found in the archive\n",
         1},
        {"pre help of a word that is no command",
         {"help", "unpack"},
         "",
         "pre: unknown command 'unpack'\nTry 'pre --help' for more information.\n",
         2},
        // tar's ways.
        {"extract -O writes the members to standard output and makes nothing",
         {"extract", "-O", "-C", "out", "t.pre", "top.o", "docs/guide.txt"},
         "guideobj",
         "",
         0},
        {"extract --to-stdout of every entry",
         {"extract", "--to-stdout", "t.pre", "--exclude", "src"},
         "guidenotesobj",
         "",
         0},
        {"tar's -f is refused with the pre way",
         {"extract", "-f", "t.pre"},
         "",
         "pre: extract takes no option -f: the ARCHIVE is the first operand, with no -f (pre "
         "extract ARCHIVE [MEMBER]...)\nTry 'pre --help' for more information.\n",
         2},
        {"tar's -f names cat's own usage",
         {"cat", "-f", "t.pre", "top.o"},
         "",
         "pre: cat takes no option -f: the ARCHIVE is the first operand, with no -f (pre cat "
         "ARCHIVE MEMBER...)\n"
         "Try 'pre --help' for more information.\n",
         2},
        {"tar's -f names delete's own usage",
         {"delete", "-f", "t.pre", "top.o"},
         "",
         "pre: delete takes no option -f: the ARCHIVE is the first operand, with no -f (pre delete "
         "ARCHIVE MEMBER...)\n"
         "Try 'pre --help' for more information.\n",
         2},
        {"tar's -f names add's own usage",
         {"add", "-f", "t.pre", "src"},
         "",
         "pre: add takes no option -f: the ARCHIVE is the first operand, with no -f (pre add "
         "ARCHIVE PATH...)\n"
         "Try 'pre --help' for more information.\n",
         2},
        {"tar's -f names rename's own usage",
         {"rename", "-f", "t.pre", "top.o", "new.o"},
         "",
         "pre: rename takes no option -f: the ARCHIVE is the first operand, with no -f (pre rename "
         "ARCHIVE OLD NEW)\n"
         "Try 'pre --help' for more information.\n",
         2},
        {"tar's -z is refused with the pre way",
         {"list", "-z", "t.pre"},
         "",
         "pre: list takes no option -z: a PRE archive is packed with its own LZSS; for another "
         "wrapper use a pipe (pre create - PATH... | gzip > ARCHIVE.gz)\nTry 'pre --help' for more "
         "information.\n",
         2},
        {"tar's --same-owner is refused with the pre way",
         {"extract", "--same-owner", "t.pre"},
         "",
         "pre: extract takes no option --same-owner: an archive keeps no modes, owners or times: "
         "files are made as new ones are\nTry 'pre --help' for more information.\n",
         2},
        {"pre create -f is tar's, refused with the pre way",
         {"create", "-f", "x.pre", "src"},
         "",
         "pre: unknown option -f: the ARCHIVE is the first operand, with no -f (pre create "
         "ARCHIVE PATH...)\nTry 'pre create --help' for more information.\n",
         2},
        {"-O is extract's alone",
         {"list", "-O", "t.pre"},
         "",
         "pre: list takes no option -O: pre cat ARCHIVE MEMBER... (or pre extract -O) writes "
         "members to standard output\nTry 'pre --help' for more information.\n",
         2},
        // The system's words on every failure.
        {"a file that cannot be made names its path on disk and the reason",
         {"extract", "-C", "open", "t.pre", "docs/guide.txt"},
         "",
         "pre: t.pre: " + typed("docs/guide.txt") + ": cannot create '" +
             typed("open/docs/guide.txt") + "': Permission denied\n",
         1,
         Stream::none,
         {},
         true},
        {"a folder that cannot be made, the same",
         {"extract", "-C", "open", "t.pre", "src"},
         "",
         "pre: t.pre: " + typed("src/main.c") + ": cannot create '" + typed("open/src/main.c") +
             "': Not a directory\n",
         1,
         Stream::none,
         {},
         true},
        {"--strip-components: messages name the path on disk",
         {"extract", "-k", "-C", "open", "--strip-components", "1", "t.pre", "docs/guide.txt"},
         "",
         "pre: t.pre: guide.txt: exists, kept as it is\n",
         0},
        {"list to a full device says so in the system's words",
         {"list", "t.pre"},
         "",
         "pre: standard output: No space left on device\n",
         2,
         Stream::full_out,
         {},
         true},
        {"cat to a full device",
         {"cat", "t.pre", "top.o"},
         "",
         "pre: standard output: No space left on device\n",
         2,
         Stream::full_out,
         {},
         true},
        {"test -v to a full device",
         {"test", "-v", "t.pre"},
         "",
         "pre: standard output: No space left on device\n",
         2,
         Stream::full_out,
         {},
         true},
        {"extract -v to a full device",
         {"extract", "-v", "-C", "out", "t.pre", "top.o"},
         "",
         "pre: standard output: No space left on device\n",
         2,
         Stream::full_out,
         {{"top.o", "obj"}},
         true},
        {"-T: one member a line, CR LF too; a line that matches nothing is named",
         {"test", "-v", "-T", "list.txt", "t.pre"},
         main_c + top,
         "pre: t.pre: gone/*: not found in the archive\n",
         1},
        {"--files-from with --null",
         {"extract", "--files-from", "list0", "--null", "-C", "out", "t.pre"},
         "",
         "",
         0,
         Stream::none,
         {{"docs/", ""}, {"docs/guide.txt", "guide"}, {"top.o", "obj"}}},
        {"-T - reads standard input",
         {"test", "-v", "-T", "-", "t.pre", "docs/notes.txt"},
         notes + main_c + top,
         "pre: t.pre: gone/*: not found in the archive\n",
         1,
         Stream::list_in},
        {"MEMBERs and -T lines together, the missing ones named in order",
         {"cat", "-T", "list0", "--null", "t.pre", "nothing", "top.o"},
         "guideobj",
         "pre: t.pre: nothing: not found in the archive\n",
         1},
        {"several members: the worst status of all",
         {"test", "cut.pre", "top.o", "docs"},
         "",
         "pre: cut.pre: bytes " + std::to_string(at[3]) + "-" + std::to_string(at[3] + 3) +
             " skipped: no entry can be read there\npre: cut.pre: the archive ends early, at "
             "byte " +
             std::to_string(at[3] + 4) + ": " + std::to_string(cut_end - at[3] - 4) +
             " bytes of its entries missing\n",
         2},
        {"several members, ending at the damage",
         {"test", "--no-recover", "cut.pre", "top.o", "docs"},
         "",
         "pre: cut.pre: damaged archive: an entry runs past its end (the entry at offset " +
             std::to_string(at[3]) + ")\n",
         2},
        {"a member that matches nothing, from a pipe",
         {"extract", "-C", "out", "-", "top.o", "nope"},
         "",
         "pre: -: nope: not found in the archive\n",
         1,
         Stream::archive_in,
         {{"top.o", "obj"}}},
        // Refusals, each with its reason, nothing on standard output.
        {"a file that is not a PRE archive",
         {"list", "passwd"},
         "",
         "pre: passwd: not a PRE archive\n",
         2},
        {"not a PRE archive: test", {"test", "passwd"}, "", "pre: passwd: not a PRE archive\n", 2},
        {"not a PRE archive: extract makes nothing",
         {"extract", "-C", "out", "passwd"},
         "",
         "pre: passwd: not a PRE archive\n",
         2},
        {"not a PRE archive: cat",
         {"cat", "passwd", "x"},
         "",
         "pre: passwd: not a PRE archive\n",
         2},
        {"not a PRE archive, from a pipe",
         {"list", "--json", "-"},
         "",
         "pre: -: not a PRE archive\n",
         2,
         Stream::text_in},
        {"a directory as ARCHIVE", {"list", "dir"}, "", "pre: dir: Is a directory\n", 2},
        {"-C naming a file",
         {"extract", "-C", "t.pre", "t.pre"},
         "",
         "pre: t.pre: Not a directory\n",
         2},
        {"a missing root",
         {"extract", "-C", "nowhere", "t.pre"},
         "",
         "pre: nowhere: No such file or directory\n",
         2,
         Stream::none,
         {},
         true},
        {"a missing root, from a pipe: one line before any entry",
         {"extract", "-v", "-C", "nowhere", "-"},
         "",
         "pre: nowhere: No such file or directory\n",
         2,
         Stream::archive_in,
         {},
         true},
        {"a root that cannot be written, from a pipe",
         {"extract", "-v", "-C", "ro", "-"},
         "",
         "pre: ro: Permission denied\n",
         2,
         Stream::archive_in,
         {},
         true},
        {"an archive that cannot be read",
         {"test", "secret.pre"},
         "",
         "pre: secret.pre: Permission denied\n",
         2,
         Stream::none,
         {},
         true},
        {"a missing archive",
         {"list", "missing.pre"},
         "",
         "pre: missing.pre: No such file or directory\n",
         2,
         Stream::none,
         {},
         true},
        {"a missing -T file",
         {"extract", "-C", "out", "-T", "no-list", "t.pre"},
         "",
         "pre: no-list: No such file or directory\n",
         2,
         Stream::none,
         {},
         true},
        {"-T - and ARCHIVE - at once",
         {"list", "-T", "-", "-"},
         "",
         "pre: -T - and ARCHIVE - cannot both be standard input\n"
         "Try 'pre --help' for more information.\n",
         2},
        // Terminals.
        {"an archive is not read from a terminal",
         {"list", "-"},
         "",
         "pre: refusing to read an archive from a terminal\n",
         2,
         Stream::terminal_in,
         {},
         true},
        {"nor extracted from one",
         {"extract", "-C", "out", "-"},
         "",
         "pre: refusing to read an archive from a terminal\n",
         2,
         Stream::terminal_in,
         {},
         true},
        {"an archive is not written to a terminal",
         {"create", "-q", "-", "src"},
         "",
         "pre: refusing to write an archive to a terminal\n",
         2,
         Stream::terminal_out,
         {},
         true},
        {"--force writes it all the same",
         {"create", "-q", "--force", "-", "src"},
         "",
         "",
         0,
         Stream::terminal_out,
         {},
         true},
    };
    // Root passes over permission bits, so run as root the rows that expect "Permission denied"
    // would succeed.
    const bool root = geteuid() == 0;
    for (const Row& row : rows) {
        // All rows share the same checks below, so without this a failure would not say which row
        // it belongs to.
        SCOPED_TRACE(row.what);
        // The system's words, permissions and terminals are POSIX ones.
        if (row.system_words && Platform::is_windows())
            continue;
        Sandbox box;
        lay_out(box);
        RunLimits limits;
        if (root && !Platform::is_windows()) {
            // Permissions hold for another user only.
            fs::permissions(box.root(), fs::perms::all);
            // To reach the sandbox, the other user needs search permission on the folder above it
            // too. Write access there stays with the owner.
            fs::permissions(fs::path(box.root()).parent_path(),
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
            // Any user but root would do, as long as it owns none of the files laid out above.
            // This takes effect for the program alone; the test goes on as root.
            limits.user = 65534;
        }
        // Made for each row, used or not, and declared in the loop's body so that it stays open
        // until the run and its checks are over.
        Terminal terminal;
        if (row.stream == Stream::archive_in)
            limits.stdin_from = box.path("t.pre");
        else if (row.stream == Stream::text_in)
            limits.stdin_from = box.path("passwd");
        else if (row.stream == Stream::list_in)
            limits.stdin_from = box.path("list.txt");
        // /dev/full opens like any other device and fails each write with "No space left on
        // device". The row for extract -v still expects top.o in out, so the failed output must
        // not cost the file.
        if (row.stream == Stream::full_out)
            limits.stdout_to = "/dev/full";
        if (row.stream == Stream::terminal_in || row.stream == Stream::terminal_out) {
            // An ASSERT leaves the whole test, so without a terminal the rows after this one are
            // not run either.
            ASSERT_FALSE(terminal.slave.empty()) << "no pseudo-terminal";
            (row.stream == Stream::terminal_in ? limits.stdin_from : limits.stdout_to) =
                terminal.slave;
        }
        // With standard output sent to a terminal or to /dev/full, nothing is left to capture,
        // which is why those rows expect an empty out.
        const RunResult r = box.run_tool(pre_program(), row.args, limits);
        // EXPECT and not ASSERT, so one run shows all that is wrong with a row and still goes on
        // to the next.
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
        // Compares the whole tree, so a file or folder too many fails as surely as a missing one.
        // It holds for failed runs too.
        EXPECT_EQ(files_below(box.path("out")), row.made);
        EXPECT_TRUE(box.outside().empty());
    }
}

}  // namespace
