// Decoding one stream in pieces that threads decode at once: where each
// piece's parse truly begins, its items decoded without the output before
// it, and that output filled in afterwards.
//
// A piece is a stretch of the stream's bytes. Where its first group truly
// begins, and how much output comes before it, is known only once the piece
// before has been parsed; but a parse that starts at a wrong byte usually
// falls onto the true group starts within a few groups, since every group
// is one flag byte and 8 to 16 bytes of items. So each piece is first parsed
// from its own first byte (flags and lengths only, no output), and the true
// parse, once it reaches the piece, follows it only as far as the first
// group start the two share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarnix/lzss.h"

namespace quarnix {

// A group start of a parse and the output that the parse gave before it.
struct LzssGroupStart {
    size_t at;     // offset into the bytes parsed
    uint64_t out;  // output bytes from the parse's start to here
};

// A parse of one piece from its own first byte.
struct LzssScan {
    std::vector<LzssGroupStart> starts;   // the group starts within the first sync span, in order
    std::vector<LzssGroupStart> halfway;  // room the parse works in
    size_t end = 0;                       // the first group start at or past the piece's end
    uint64_t out = 0;                     // output bytes from the first byte to `end`
};

// Parses `data[0, size)` from its first byte as if a group began there, up
// to the first group start at or past `piece_end` (or the end of `data`),
// reading flags and lengths only, and notes the group starts below
// `sync_span` in `*scan`. `data` must hold every byte of the groups that
// begin below `piece_end` (16 past it are enough), or end where the stream
// does. Allocates `scan->starts` (may throw std::bad_alloc).
void lzss_scan_piece(const unsigned char* data, size_t size, size_t piece_end, size_t sync_span,
                     LzssScan* scan);

// Follows the true parse from the group start `from` of `data[0, size)`
// (the bytes lzss_scan_piece was given) until it meets a start of `scan`,
// from where the two are the same, or else to `piece_end`. Sets `*end` to
// the first true group start at or past `piece_end` (or `size`) and `*out`
// to the output bytes from `from` to there, before any cut at the decoded
// size. Reads nothing outside `data`.
void lzss_locate_piece(const unsigned char* data, size_t size, size_t from, size_t piece_end,
                       const LzssScan& scan, size_t* end, uint64_t* out);

// A byte of a piece's output that is a copy of a byte of the 4096 before
// the piece, which were not known when it was decoded: its index in the
// piece's output times 65536 plus the index of the byte it copies among
// the 4096. (One word, so that noting it is one store.)
using LzssOwed = uint64_t;

// The index in the piece's output of the byte that `owed` names.
constexpr uint64_t lzss_owed_at(LzssOwed owed) {
    return owed >> 16;
}

// Decodes the items of `in[0, in_size)`, which begins with a group, into
// `out[0, size)`, as they come when `offset` output bytes of the stream
// come before them. The output before the piece is not known: each byte
// that is a copy of one of it is noted in `*owed`, in order (and holds 0),
// until 4096 bytes in a row owe nothing, after which none can. Returns the
// bytes produced (`size` unless the stream ends first). `out` must have room
// for `size` + 32 bytes; what lies past the result is scribbled on. May throw
// std::bad_alloc.
size_t lzss_decode_piece(const unsigned char* in, size_t in_size, uint64_t offset,
                         unsigned char* out, size_t size, std::vector<LzssOwed>* owed);

// Where lzss_decode_piece_start left a piece.
struct LzssPieceStart {
    size_t produced = 0;  // output bytes in `out`
    size_t consumed = 0;  // input bytes used
    LzssDecoder rest{};   // for lzss_decode_window to go on with the rest
    bool done = false;    // the piece's size is reached or its stream ended
    bool clean = false;   // nothing from `produced` - 4096 on owes anything, nor can after
};

// Decodes a piece's start as lzss_decode_piece does (the same arguments and
// `*owed`), but only until what it owes lies behind it: it stops at a point
// past which no byte can owe anything (`clean`), where the piece ends
// (`done`), or else after the first stretch of 32 KiB that reaches
// `most` output bytes (neither set). Sets `*start`; the bytes from
// `start->produced` on are then those lzss_decode_window gives from
// `start->rest` and `in + start->consumed`, with the last 4096 bytes of
// `out` before them as history. `out` must have room for
// `min(size, most + 32 KiB)` + 32 bytes. May throw std::bad_alloc.
void lzss_decode_piece_start(const unsigned char* in, size_t in_size, uint64_t offset,
                             unsigned char* out, size_t size, size_t most,
                             std::vector<LzssOwed>* owed, LzssPieceStart* start);

// Fills in the `count` bytes of `out` that `owed` names from `before`, the
// 4096 output bytes before the piece (spaces for a stream's first piece, the
// ring's initial fill).
void lzss_resolve_piece(const LzssOwed* owed, size_t count, const unsigned char* before,
                        unsigned char* out);

}  // namespace quarnix
