/*
 * Looks an option up in a fixed table of tar spellings and returns the advice stored beside it,
 * with the usage of the current command filled in where the text asks for it. It keeps no state,
 * and an empty string means no row matched.
 */
#include "tar_hints.h"

namespace {

struct Hint {
    const char* options;  // the spellings, each followed by a space
    const char* text;     // what pre does instead; "%" is the command's usage
};

// Rows are tried from the top and the first match wins. The space after a spelling is needed even
// where a literal is split across lines, or that spelling is not found.
const Hint kHints[] = {
    {"-f --file ", "the ARCHIVE is the first operand, with no -f (pre %)"},
    {"-x --extract --get ", "the command is a word: pre extract ARCHIVE"},
    {"-c --create ", "the command is a word: pre create ARCHIVE PATH..."},
    {"-t --list ", "the command is a word: pre list ARCHIVE (pre list -1 for names only)"},
    {"-r --append ", "the command is a word: pre add ARCHIVE PATH..."},
    {"-z --gzip -J --xz -a --auto-compress --bzip2 --zstd --lzip --lzma -Z --compress ",
     "a PRE archive is packed with its own LZSS; for another wrapper use a pipe "
     "(pre create - PATH... | gzip > ARCHIVE.gz)"},
    {"-p --preserve-permissions --same-owner --numeric-owner --same-permissions -m --touch "
     "--preserve --atime-preserve ",
     "an archive keeps no modes, owners or times: files are made as new ones are"},
    {"-P --absolute-names ",
     "paths are always stored relative and extracted below the output directory"},
    {"-O --to-stdout ",
     "pre cat ARCHIVE MEMBER... (or pre extract -O) writes members to "
     "standard output"},
};

// The usage that "%" stands for.
std::string usage_of(const std::string& command) {
    if (command == "create")
        return "create ARCHIVE PATH...";
    if (command == "add")
        return "add ARCHIVE PATH...";
    if (command == "rename")
        return "rename ARCHIVE OLD NEW";
    if (command == "delete" || command == "cat")
        return command + " ARCHIVE MEMBER...";
    // Any other command name, known or not, ends up here.
    return command + " ARCHIVE [MEMBER]...";
}

}  // namespace

std::string tar_hint(const std::string& option, const std::string& command) {
    if (option.size() < 2 || option[0] != '-')
        return "";
    // Cutting at "=" turns "--file=a.tar" into " --file "; the spaces on both sides make only
    // whole spellings match, so "-fx" finds nothing.
    const std::string word = " " + option.substr(0, option.find('=')) + " ";
    for (const Hint& hint : kHints) {
        // The space in front lets a row's first spelling match too.
        if ((std::string(" ") + hint.options).find(word) == std::string::npos)
            continue;
        std::string text = hint.text;
        const size_t at = text.find('%');
        if (at != std::string::npos)
            text.replace(at, 1, usage_of(command));
        return text;
    }
    return "";
}
