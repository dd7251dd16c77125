// The characters that Unicode 15.0 assigned: ICU (72 and later) knows them,
// the host's Unicode 14.0 (python3.11's unicodedata) calls them unassigned
// (Cn). The text helpers treat them as unassigned, so they follow the host.
//
// How the table was made: every code point that python3.11's
// unicodedata.category() gives as 'Cn' and for which ICU 72's u_charType()
// is not U_UNASSIGNED, joined into ranges. text_test.cpp computes the same
// set from python3.11 and ICU and checks it against this table.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace support::detail {

// Inclusive ranges, ascending and disjoint.
inline constexpr std::array<std::pair<char32_t, char32_t>, 32> kUnicode15Additions = {{
    {0xCF3, 0xCF3}, {0xECE, 0xECE}, {0x10EFD, 0x10EFF}, {0x1123F, 0x11241}, {0x11B00, 0x11B09},
    {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x1342F, 0x1342F}, {0x13439, 0x13455},
    {0x1B132, 0x1B132}, {0x1B155, 0x1B155}, {0x1D2C0, 0x1D2D3}, {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D},
    {0x1E08F, 0x1E08F}, {0x1E4D0, 0x1E4F9}, {0x1F6DC, 0x1F6DC}, {0x1F774, 0x1F776}, {0x1F77B, 0x1F77F},
    {0x1F7D9, 0x1F7D9}, {0x1FA75, 0x1FA77}, {0x1FA87, 0x1FA88}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABD},
    {0x1FABF, 0x1FABF}, {0x1FACE, 0x1FACF}, {0x1FADA, 0x1FADB}, {0x1FAE8, 0x1FAE8}, {0x1FAF7, 0x1FAF8},
    {0x2B739, 0x2B739}, {0x31350, 0x323AF},
}};

// Whether Unicode 15.0 assigned `c` (so the host still calls it unassigned).
inline bool is_unicode15_addition(char32_t c) {
  const auto* range = std::upper_bound(kUnicode15Additions.begin(), kUnicode15Additions.end(), c,
                                       [](char32_t value, const auto& r) { return value < r.first; });
  return range != kUnicode15Additions.begin() && c <= std::prev(range)->second;
}

}  // namespace support::detail
