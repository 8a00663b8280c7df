#include "base/word_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using base::word_scan::Word;
namespace ws = base::word_scan;

// A class of bytes as a mask of a word and as a plain test of one byte.
struct ByteClass {
  std::string name;
  std::function<Word(Word)> mask;
  std::function<bool(unsigned)> contains;
};

// Each mask at the edges of what it takes and as the checks use it.
std::vector<ByteClass> maskClasses() {
  std::vector<ByteClass> classes{
      {"nonAscii", ws::nonAscii, [](unsigned b) { return b >= 0x80; }},
  };
  for (const unsigned bound : {0x00, 0x01, 0x20, 0x7F, 0x80}) {
    classes.push_back({"below " + std::to_string(bound),
                       [bound](Word w) { return ws::below(w, static_cast<std::uint8_t>(bound)); },
                       [bound](unsigned b) { return b < bound; }});
  }
  for (const unsigned byte : {0x00, 0x01, 0x2D, 0x7F, 0x80, 0xFF}) {
    classes.push_back({"equal " + std::to_string(byte),
                       [byte](Word w) { return ws::equal(w, static_cast<std::uint8_t>(byte)); },
                       [byte](unsigned b) { return b == byte; }});
  }
  const std::vector<std::pair<unsigned, unsigned>> ranges{
      {0, 0}, {0, 0x7F}, {0x7F, 0x7F}, {'a', 'z'}, {' ', '~'}, {'-', '-'}, {'0', '9'}};
  for (const auto& range : ranges) {
    const unsigned lo = range.first;
    const unsigned hi = range.second;
    classes.push_back({"inRange " + std::to_string(lo) + ".." + std::to_string(hi),
                       [lo, hi](Word w) {
                         return ws::inRange(w, static_cast<std::uint8_t>(lo),
                                            static_cast<std::uint8_t>(hi));
                       },
                       [lo, hi](unsigned b) { return b >= lo && b <= hi; }});
  }
  return classes;
}

// Every byte value in every lane, beside each byte value in all the other lanes: a carry or borrow
// from one lane into its neighbour, or a lane judged by another's bits, shows as a wrong lane.
TEST(WordScanMasks, MarkExactlyTheBytesOfTheirClass) {
  for (const ByteClass& byteClass : maskClasses()) {
    std::array<Word, 256> laneMask{};  // the mask of a byte in lane 0
    for (unsigned b = 0; b < 256; ++b)
      laneMask[b] = byteClass.contains(b) ? 0x80 : 0;
    const auto firstWrong = [&]() -> std::string {
      for (unsigned filler = 0; filler < 256; ++filler) {
        const Word fillerWord = ws::inEveryLane(static_cast<std::uint8_t>(filler));
        const Word fillerMask = laneMask[filler] * 0x0101010101010101;
        for (unsigned lane = 0; lane < 8; ++lane) {
          const unsigned shift = 8 * lane;
          const Word others = ~(Word{0xFF} << shift);
          for (unsigned b = 0; b < 256; ++b) {
            const Word word = (fillerWord & others) | Word{b} << shift;
            const Word expected = (fillerMask & others) | laneMask[b] << shift;
            if (byteClass.mask(word) != expected) {
              return "byte " + std::to_string(b) + " in lane " + std::to_string(lane) + " among " +
                     std::to_string(filler);
            }
          }
        }
      }
      return "";
    };
    EXPECT_EQ(firstWrong(), "") << byteClass.name;
  }
}

// The classes the scans are tried with. A zero byte is what a short text or a text's tail is
// padded with: found there, it must count as no byte of the text.
struct ScanClass {
  std::string name;
  std::function<std::size_t(std::string_view)> firstByte;
  std::function<bool(std::string_view)> anyByte;
  std::function<bool(std::string_view)> everyByte;
  std::function<bool(unsigned char)> contains;
  char member;
  char other;
};

template <class Class, class Contains>
ScanClass scanClass(std::string name, Class inClass, Contains contains, char member, char other) {
  return {std::move(name),
          [inClass](std::string_view text) { return ws::firstByte(text, inClass); },
          [inClass](std::string_view text) { return ws::anyByte(text, inClass); },
          [inClass](std::string_view text) { return ws::everyByte(text, inClass); },
          contains,
          member,
          other};
}

std::vector<ScanClass> scanClasses() {
  return {
      scanClass(
          "nonAscii", [](Word w) { return ws::nonAscii(w); },
          [](unsigned char b) { return b >= 0x80; }, '\xe9', 'a'),
      scanClass(
          "zero", [](Word w) { return ws::equal(w, 0); }, [](unsigned char b) { return b == 0; },
          '\0', 'a'),
      scanClass(
          "control", [](Word w) { return ws::below(w, 0x20) | ws::equal(w, 0x7F); },
          [](unsigned char b) { return b < 0x20 || b == 0x7F; }, '\x7f', '\x80'),
  };
}

// Texts with no word, one word and a tail, and runs of four words and more, each in an allocation
// of its own exact size (a read past the end shows under AddressSanitizer); with one byte of the
// class at every place, a second one after it, or none.
TEST(WordScan, FindTheFirstByteOfTheClassInTextsOfEveryLength) {
  for (const ScanClass& scan : scanClasses()) {
    for (std::size_t length = 0; length <= 41; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::vector<char> bytes(length, scan.other);
        if (at < length) bytes[at] = scan.member;
        if (at + 3 < length) bytes[at + 3] = scan.member;
        const std::string_view text(bytes.data(), bytes.size());
        const auto expected = static_cast<std::size_t>(
            std::find_if(text.begin(), text.end(),
                         [&](char c) { return scan.contains(static_cast<unsigned char>(c)); }) -
            text.begin());
        EXPECT_EQ(scan.firstByte(text), expected) << scan.name << ": " << at << " of " << length;
        EXPECT_EQ(scan.anyByte(text), expected != length)
            << scan.name << ": " << at << " of " << length;

        std::vector<char> members(length, scan.member);
        if (at < length) members[at] = scan.other;
        EXPECT_EQ(scan.everyByte({members.data(), members.size()}), at == length)
            << scan.name << ": " << at << " of " << length;
      }
    }
  }
}

}  // namespace
