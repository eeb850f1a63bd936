// Changes a PRE archive in place, without packing it again:
//   edit_archive ARCHIVE put MEMBER FILE     add FILE as MEMBER, or replace MEMBER
//   edit_archive ARCHIVE delete MEMBER       remove MEMBER
//   edit_archive ARCHIVE rename OLD NEW      give OLD the path NEW
// Every other entry keeps its bytes and its place.
#include <cstdio>
#include <cstring>
#include <string>

#include <quarnix/quarnix.h>

int main(int argc, char** argv) {
    const bool put = argc == 5 && std::strcmp(argv[2], "put") == 0;
    const bool remove = argc == 4 && std::strcmp(argv[2], "delete") == 0;
    const bool rename = argc == 5 && std::strcmp(argv[2], "rename") == 0;
    if (!put && !remove && !rename) {
        std::fprintf(stderr,
                     "usage: edit_archive ARCHIVE put MEMBER FILE | delete MEMBER | "
                     "rename OLD NEW\n");
        return 2;
    }
    quarnix::Status status;
    std::string reason;
    const auto editor = quarnix::Editor::open(argv[1], {}, &status, &reason);
    if (!editor) {
        std::fprintf(stderr, "edit_archive: %s: %s\n", argv[1],
                     reason.empty() ? quarnix::status_text(status) : reason.c_str());
        return 2;
    }
    status = put      ? editor->add_file(argv[3], argv[4])
             : remove ? editor->remove(argv[3])
                      : editor->rename(argv[3], argv[4]);
    if (status != quarnix::Status::ok) {
        std::fprintf(stderr, "edit_archive: %s: %s\n", argv[3], quarnix::status_text(status));
        return 1;
    }
    status = editor->commit();
    if (status != quarnix::Status::ok) {
        const std::string& why = editor->reason();
        std::fprintf(stderr, "edit_archive: %s: %s\n", argv[1],
                     why.empty() ? quarnix::status_text(status) : why.c_str());
        return 2;
    }
    return 0;
}
