// A text read eight bytes at a time: every byte ("lane") of a 64-bit word is tested at once for a
// class of bytes, and the scans below find the first byte of a class, or whether there is one.
//
// A class is a function object (a lambda) from a Word to its lane mask: the high bit (0x80) of a
// lane set where that byte belongs to the class, every other bit clear. The masks made here are
// exact in every lane, whatever the other lanes hold: no carry or borrow crosses from one lane
// into the next. So masks combine with | and &, and the lowest lane set is the first byte of the
// class. For example the control bytes:
//   [](Word w) { return below(w, 0x20) | equal(w, 0x7F); }
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base::word_scan {

using Word = std::uint64_t;
inline constexpr std::size_t wordBytes = sizeof(Word);

// Lane i is the byte at offset i, as a little-endian load leaves it; every target is one.
static_assert(std::endian::native == std::endian::little);

// A word with `byte` in every lane.
constexpr Word inEveryLane(std::uint8_t byte) noexcept {
  return Word{0x0101010101010101} * byte;
}
inline constexpr Word highBits = inEveryLane(0x80);
inline constexpr Word lowBits = inEveryLane(0x7F);

// ---- Masks

// Bytes from 0x80 on.
constexpr Word nonAscii(Word w) noexcept {
  return w & highBits;
}

// Bytes below `bound`, a bound of at most 0x80. A byte's low seven bits plus 0x80 - bound reach
// its high bit exactly when they are at least `bound`, and never carry out of the lane; a byte
// whose own high bit is set is never below.
constexpr Word below(Word w, std::uint8_t bound) noexcept {
  return ~(((w & lowBits) + inEveryLane(static_cast<std::uint8_t>(0x80U - bound))) | w) & highBits;
}

// Bytes equal to `byte`: those the exclusive or turns into zero.
constexpr Word equal(Word w, std::uint8_t byte) noexcept {
  return below(w ^ inEveryLane(byte), 1);
}

// Bytes from `lo` to `hi`, with `hi` below 0x80.
constexpr Word inRange(Word w, std::uint8_t lo, std::uint8_t hi) noexcept {
  return below(w, static_cast<std::uint8_t>(hi + 1)) & ~below(w, lo);
}

// ---- Loads and lanes

// The eight bytes from `at`, at any alignment.
inline Word load(const char* at) noexcept {
  Word w = 0;
  std::memcpy(&w, at, sizeof w);
  return w;
}

namespace detail {

template <class Part>
Word loadPart(const char* at) noexcept {
  Part part = 0;
  std::memcpy(&part, at, sizeof part);
  return part;
}

// The `count` bytes from `at` as two loads of a Part each, the second ending at `count`.
template <class Part>
Word loadTwoParts(const char* at, std::size_t count) noexcept {
  const std::size_t second = count - sizeof(Part);
  return loadPart<Part>(at) | loadPart<Part>(at + second) << (8 * second);
}

}  // namespace detail

// The `count` bytes from `at`, fewer than eight, in the low lanes and zeros above, read without
// touching a byte past them: two loads that overlap where `count` is not a power of two.
inline Word loadShort(const char* at, std::size_t count) noexcept {
  if (count >= 4) return detail::loadTwoParts<std::uint32_t>(at, count);
  if (count >= 2) return detail::loadTwoParts<std::uint16_t>(at, count);
  return count == 1 ? detail::loadPart<std::uint8_t>(at) : 0;
}

// The lowest lane set in a mask that is not zero.
constexpr std::size_t firstLane(Word mask) noexcept {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// ---- Scans

// The offset of the first byte of `text` in the class, or text.size() when there is none. A short
// text, and the tail after the last whole word, are tested as one word with zeros above their
// bytes: the zeros are all in the class or all not, so the first of them found is at text.size().
template <class Class>
[[nodiscard]] std::size_t firstByte(std::string_view text, Class inClass) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size < wordBytes) {
    const Word mask = inClass(loadShort(data, size));
    return mask == 0 ? size : firstLane(mask);
  }
  std::size_t i = 0;
  // Long runs without a byte of the class are the common case: four words are tested together,
  // and the word by word loop below finds the byte in the four that hold one.
  for (; size - i >= 4 * wordBytes; i += 4 * wordBytes) {
    if ((inClass(load(data + i)) | inClass(load(data + i + wordBytes)) |
         inClass(load(data + i + 2 * wordBytes)) | inClass(load(data + i + 3 * wordBytes))) != 0)
      break;
  }
  for (; size - i >= wordBytes; i += wordBytes) {
    if (const Word mask = inClass(load(data + i)); mask != 0) return i + firstLane(mask);
  }
  if (i == size) return size;
  // The rest, shifted down out of the last eight bytes, which overlap those already tested.
  const std::size_t rest = size - i;
  const Word mask = inClass(load(data + size - wordBytes) >> (8 * (wordBytes - rest)));
  return mask == 0 ? size : i + firstLane(mask);
}

// Whether some byte of `text` is in the class.
template <class Class>
[[nodiscard]] bool anyByte(std::string_view text, Class inClass) noexcept {
  return firstByte(text, inClass) != text.size();
}

// Whether every byte of `text` is in the class; true of an empty text.
template <class Class>
[[nodiscard]] bool everyByte(std::string_view text, Class inClass) noexcept {
  return !anyByte(text, [&inClass](Word w) { return ~inClass(w) & highBits; });
}

}  // namespace base::word_scan
