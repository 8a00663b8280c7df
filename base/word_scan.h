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
inline constexpr std::size_t kWordBytes = sizeof(Word);

// Lane i is the byte at offset i, as a little-endian load leaves it; every target is one.
static_assert(std::endian::native == std::endian::little);

// A word with `byte` in every lane.
constexpr Word inEveryLane(std::uint8_t byte) noexcept {
  return Word{0x0101010101010101} * byte;
}
inline constexpr Word kHighBits = inEveryLane(0x80);
inline constexpr Word kLowBits = inEveryLane(0x7F);

// ---- Masks

// Bytes from 0x80 on.
constexpr Word nonAscii(Word w) noexcept {
  return w & kHighBits;
}

// Bytes below `bound`, a bound of at most 0x80. A byte's low seven bits plus 0x80 - bound reach
// its high bit exactly when they are at least `bound`, and never carry out of the lane; a byte
// whose own high bit is set is never below.
constexpr Word below(Word w, std::uint8_t bound) noexcept {
  return ~(((w & kLowBits) + inEveryLane(static_cast<std::uint8_t>(0x80U - bound))) | w) &
         kHighBits;
}

// Bytes from `lo` to `hi`, with `hi` below 0x80: the low seven bits reach the high bit with
// 0x80 - lo added and do not with 0x7F - hi, and the byte's own high bit is clear.
constexpr Word inRange(Word w, std::uint8_t lo, std::uint8_t hi) noexcept {
  const Word low = w & kLowBits;
  const Word atLeastLo = low + inEveryLane(static_cast<std::uint8_t>(0x80U - lo));
  const Word aboveHi = low + inEveryLane(static_cast<std::uint8_t>(0x7FU - hi));
  return atLeastLo & ~(aboveHi | w) & kHighBits;
}

// Bytes equal to `byte`: those the exclusive or turns into zero.
constexpr Word equal(Word w, std::uint8_t byte) noexcept {
  return below(w ^ inEveryLane(byte), 1);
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

// The lowest lane set in a mask; eight when none is.
constexpr std::size_t firstLane(Word mask) noexcept {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// ---- Scans

// The offset of the first byte of `text` in the class, or text.size() when there is none.
//
// The last word overlaps those before it, to end where the text ends: a byte tested again has a
// clear lane the second time, as it was not in the class the first. A text shorter than a word is
// tested as one with zeros above its bytes; they are all in the class or all not, so the first of
// them found is at text.size().
template <class Class>
[[nodiscard]] inline std::size_t firstByte(std::string_view text, Class inClass) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size < kWordBytes) {
    const Word mask = inClass(loadShort(data, size));
    return mask == 0 ? size : firstLane(mask);
  }
  const char* at = data;
  const char* const last = data + size - kWordBytes;
  // Long runs without a byte of the class are the common case: four words are tested together,
  // and the loop after finds the byte in the four that hold one.
  for (; last - at >= static_cast<std::ptrdiff_t>(3 * kWordBytes); at += 4 * kWordBytes) {
    if ((inClass(load(at)) | inClass(load(at + kWordBytes)) | inClass(load(at + 2 * kWordBytes)) |
         inClass(load(at + 3 * kWordBytes))) != 0)
      break;
  }
  for (; at < last; at += kWordBytes) {
    if (const Word mask = inClass(load(at)); mask != 0)
      return static_cast<std::size_t>(at - data) + firstLane(mask);
  }
  const Word mask = inClass(load(last));
  return mask == 0 ? size : size - kWordBytes + firstLane(mask);
}

// Whether some byte of `text` is in the class. The texts this is asked of are short and mostly
// have none, so every word is tested and the masks or-ed, with no branch until the end; the last
// word overlaps the one before.
template <class Class>
[[nodiscard]] inline bool anyByte(std::string_view text, Class inClass) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size < kWordBytes) {
    // The zeros above the text's bytes may be in the class; no lane set is eight.
    return firstLane(inClass(loadShort(data, size))) < size;
  }
  const char* const last = data + size - kWordBytes;
  Word any = inClass(load(last));
  for (const char* at = data; at < last; at += kWordBytes)
    any |= inClass(load(at));
  return any != 0;
}

// Whether every byte of `text` is in the class; true of an empty text.
template <class Class>
[[nodiscard]] inline bool everyByte(std::string_view text, Class inClass) noexcept {
  return !anyByte(text, [&inClass](Word w) { return ~inClass(w) & kHighBits; });
}

}  // namespace base::word_scan
