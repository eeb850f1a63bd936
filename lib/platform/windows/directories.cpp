// Directories: opening and entering them without following links, their
// listings, the names in them.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/windows/handles.h"

namespace quarnix {

namespace {

PlatformDir* new_dir(std::string path) {
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return new (std::nothrow) PlatformDir{std::move(path)};
}

}  // namespace

bool platform_list_dir(PlatformDir* dir, std::vector<DirNode>* nodes) {
    nodes->clear();
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir->path + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0)
            continue;
        DirNode node;
        node.name = found.cFileName;
        const DWORD a = found.dwFileAttributes;
        node.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? NodeKind::link
                    : (a & FILE_ATTRIBUTE_DIRECTORY)   ? NodeKind::directory
                    : (a & FILE_ATTRIBUTE_DEVICE)      ? NodeKind::other
                                                       : NodeKind::file;
        node.size = join64(found.nFileSizeHigh, found.nFileSizeLow);
        if (node.kind == NodeKind::file)
            platform_file_id((dir->path + node.name).c_str(), node.id);
        nodes->push_back(std::move(node));
    } while (FindNextFileA(find, &found));
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return ok;
}

PlatformDir* platform_open_subdir(PlatformDir* parent, const char* name) {
    const std::string path = parent->path + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return nullptr;
    return new_dir(path);
}

PlatformDir* platform_open_dir(const char* path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    const DWORD attributes = GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    return new_dir(full);
}

PlatformDir* platform_enter_dir(PlatformDir* parent, const char* name) {
    const std::string path = parent->path + name;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        CreateDirectoryA(path.c_str(), nullptr);
        attributes = GetFileAttributesA(path.c_str());
    }
    // A symbolic link or a junction is a reparse point: never entered.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return nullptr;
    return new_dir(path);
}

void platform_close_dir(PlatformDir* dir) {
    delete dir;
}

bool platform_name_taken(PlatformDir* dir, const char* name) {
    return GetFileAttributesA((dir->path + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool platform_is_directory(PlatformDir* dir, const char* name) {
    const DWORD attributes = GetFileAttributesA((dir->path + name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool platform_sync_dir(PlatformDir*) {
    // NTFS makes a rename durable with its journal; there is no handle to sync.
    return true;
}

// A directory's read-only attribute does not keep files from being made in
// it, and its access lists are the system's to judge at the create.
bool platform_dir_writable(const char*) {
    return true;
}

}  // namespace quarnix
