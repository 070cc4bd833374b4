// ServedCard.cpp - the served cards by the block's NCards.
// And the refusal that names a card outside them.
#include "ServedCard.h"

#include <cstdio>

#include "BlockAccess.h"
#include "Dravik.h"

namespace Tool {

int ServedCardCount() {
  TRTDBlock* block = RTD;
  if (block == nullptr) return 0;
  const unsigned count = Rtd::NCards(block).Load();
  // Compared as unsigned before the cast: an NCards of 0xFFFFFFFF is capped to CardCount, where a
  // signed comparison would see -1 and let it through as a negative count.
  return count < static_cast<unsigned>(Rtd::CardCount) ? static_cast<int>(count) : Rtd::CardCount;
}

bool CardServed(std::int32_t card) { return card >= 0 && card < ServedCardCount(); }

std::string CardRefusal(std::int32_t card) {
  if (CardServed(card)) return "";
  std::string text = "card " + std::to_string(card) + " is not served: ";
  TRTDBlock* block = RTD;
  if (block == nullptr) return text + "the driver gave no shared block";
  // The raw NCards is shown beside the capped count, so that a value above the cap stays visible:
  // 7 reads as "serves 4 cards (NCards 7)".
  const unsigned count = Rtd::NCards(block).Load();
  return text + "the driver serves " + std::to_string(ServedCardCount()) + (ServedCardCount() == 1 ? " card" : " cards") +
         " (NCards " + std::to_string(count) + ")";
}

bool CheckServedCard(std::int32_t card) {
  if (CardServed(card)) return true;
  std::fprintf(stderr, "dravik: %s\n", CardRefusal(card).c_str());
  std::fflush(stderr);
  return false;
}

std::string SelectedCardMeaning(std::int32_t card) {
  if (CardServed(card)) return "card " + std::to_string(card) + ", served by the driver";
  // An unserved card can still have a record in the block. With two cards served, card 3 has one
  // and card 7 has none, and the text differs accordingly.
  const bool record = card >= 0 && card < Rtd::CardCount;
  return CardRefusal(card) + (record ? "; the component reads and writes its record, which no card fills"
                                     : "; the component reads 0 from it and writes nothing to it");
}

}  // namespace Tool
