// tar's options that pre has no use for, each with the pre way to do it.
#pragma once

#include <string>

// The hint for the option `option` as typed ("-f", "--gzip") given to the
// pre command `command` ("create"): a tar option with no meaning here gets
// what to type instead, e.g. "the ARCHIVE is the first operand, with no -f
// (pre create ARCHIVE PATH...)". Empty for any other option.
std::string tar_hint(const std::string& option, const std::string& command);
