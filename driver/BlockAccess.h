// BlockAccess.h - the one way C++ code reads and writes the shared block.
// One access of each field's width.
#pragma once

// std::atomic_ref below is C++20: at an older language level the header says so in one line and
// declares nothing, rather than giving a screen of errors about it.
#if __cplusplus < 202002L
#error "BlockAccess.h needs C++20: compile with -std=c++20 (g++ 12 takes C++17 when not told)"
#else

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Dravik.h"

// The driver changes the block at any moment, from another process or thread. A plain C++
// access to it would be a data race, and the compiler would be free to cache, merge or tear
// it. Every field is therefore read and written here, and only here, with one access of its
// width:
//
// - Naturally aligned fields (all but one) go through std::atomic_ref with relaxed order:
//   a single lock-free load or store, which on x86 is one plain move.
// - DigOutBits lies at an offset of 2 modulo 4, where std::atomic_ref is not allowed. It
//   goes through a volatile access of a 32-bit type declared with alignment 1, which the
//   compiler emits as one unaligned 32-bit move and never splits, caches or merges. Its
//   change of one bit is the plain, unlocked read-modify-write that the driver expects.
//
// Offsets are computed from the layout of Dravik.h; the block itself must be at least
// 4-byte aligned, as every driver mapping is (page-aligned).
namespace Rtd {

inline constexpr int CardCount = 4;
inline constexpr int ChannelCount = 16;

// A field of the block: its address and width, read and written by one access.
template <typename T>
class TField {
public:
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  static_assert(std::atomic_ref<T>::required_alignment == sizeof(T));

  explicit TField(std::byte* address) : FAddress(address) {}

  T Load() const { return std::atomic_ref<T>(Object()).load(std::memory_order_relaxed); }
  void Store(T value) const { std::atomic_ref<T>(Object()).store(value, std::memory_order_relaxed); }

private:
  T& Object() const { return *reinterpret_cast<T*>(FAddress); }
  std::byte* FAddress;
};

// The 32-bit word at an offset of 2 modulo 4 (DigOutBits).
class TUnalignedWord {
public:
  explicit TUnalignedWord(std::byte* address) : FAddress(address) {}

  std::uint32_t Load() const { return *Word(); }
  void Store(std::uint32_t value) const { *Word() = value; }

private:
  typedef std::uint32_t __attribute__((aligned(1))) TLooseWord;
  volatile TLooseWord* Word() const { return reinterpret_cast<volatile TLooseWord*>(FAddress); }
  std::byte* FAddress;
};

namespace Detail {
inline std::byte* At(TRTDBlock* block, std::size_t offset) {
  return reinterpret_cast<std::byte*>(block) + offset;
}
inline std::size_t CardOffset(int card) {
  return offsetof(TRTDBlock, Cards) + sizeof(TRTDCard) * static_cast<std::size_t>(card);
}
inline std::size_t ChannelOffset(int channel) {
  return 2 * static_cast<std::size_t>(channel);
}
}  // namespace Detail

// Header fields.
inline TField<std::uint16_t> Fscan(TRTDBlock* b) { return TField<std::uint16_t>(Detail::At(b, offsetof(TRTDHeader, Fscan))); }
inline TField<std::uint16_t> Mainsf(TRTDBlock* b) { return TField<std::uint16_t>(Detail::At(b, offsetof(TRTDHeader, Mainsf))); }
inline TField<std::int32_t> State(TRTDBlock* b) { return TField<std::int32_t>(Detail::At(b, offsetof(TRTDHeader, State))); }
inline TField<std::uint16_t> RunFlag(TRTDBlock* b) { return TField<std::uint16_t>(Detail::At(b, offsetof(TRTDHeader, RunFlag))); }
inline TField<std::uint32_t> CallBack(TRTDBlock* b) { return TField<std::uint32_t>(Detail::At(b, offsetof(TRTDHeader, CallBack))); }
inline TField<std::uint16_t> Signature(TRTDBlock* b) { return TField<std::uint16_t>(Detail::At(b, offsetof(TRTDHeader, Signature))); }
inline TField<std::uint16_t> NCards(TRTDBlock* b) { return TField<std::uint16_t>(Detail::At(b, offsetof(TRTDHeader, NCards))); }

// Card fields; card 0 to 3 and channel 0 to 15 are the caller's to keep.
inline TField<std::uint16_t> Port(TRTDBlock* b, int card) {
  return TField<std::uint16_t>(Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, Port)));
}
inline TField<std::uint32_t> ScanCount(TRTDBlock* b, int card) {
  return TField<std::uint32_t>(Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, ScanCount)));
}
inline TField<std::uint32_t> PulseCount(TRTDBlock* b, int card) {
  return TField<std::uint32_t>(Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, PulseCount)));
}
inline TField<std::int16_t> ADCounts(TRTDBlock* b, int card, int channel) {
  return TField<std::int16_t>(
      Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, ADCounts) + Detail::ChannelOffset(channel)));
}
inline TField<std::uint32_t> DigInBits(TRTDBlock* b, int card) {
  return TField<std::uint32_t>(Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, DigInBits)));
}
// Analog output count as its 16 raw bits; signed or unsigned by the channel's range code.
inline TField<std::uint16_t> DACounts(TRTDBlock* b, int card, int channel) {
  return TField<std::uint16_t>(
      Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, DACounts) + Detail::ChannelOffset(channel)));
}
inline TUnalignedWord DigOutBits(TRTDBlock* b, int card) {
  return TUnalignedWord(Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, DigOutBits)));
}
inline TField<std::uint16_t> ActivateFlag(TRTDBlock* b, int card) {
  return TField<std::uint16_t>(Detail::At(b, Detail::CardOffset(card) + offsetof(TRTDCard, ActivateFlag)));
}

// Sets (true) or clears (false) one bit of a card's DigOutBits by one read-modify-write of
// the whole word; the other 31 bits are written back as they were read.
inline void ChangeDigOutBit(TRTDBlock* b, int card, int bit, bool value) {
  const TUnalignedWord word = DigOutBits(b, card);
  const std::uint32_t mask = std::uint32_t{1} << bit;
  const std::uint32_t old = word.Load();
  word.Store(value ? (old | mask) : (old & ~mask));
}

}  // namespace Rtd

#endif  // C++20
