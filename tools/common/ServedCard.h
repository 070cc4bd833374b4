// ServedCard.h - whether the driver serves a card.
// The one check that every command, the panel and its API make before a card index reaches the block.
#pragma once

#include <cstdint>
#include <string>

namespace Tool {

// The cards the present block says it serves: NCards, at most the four records the block has;
// 0 without a block.
int ServedCardCount();

// Whether `card` is one of those: 0 to ServedCardCount() - 1.
bool CardServed(std::int32_t card);

// "" when the card is served, else one line that names it:
//   "card 3 is not served: the driver serves 2 cards (NCards 2)"
//   "card 7 is not served: the driver serves 4 cards (NCards 4)"
//   "card 0 is not served: the driver gave no shared block"
std::string CardRefusal(std::int32_t card);

// For commands: true when the card is served; else says CardRefusal on standard error after
// "dravik: " and gives false (the command then ends with exit code 1).
bool CheckServedCard(std::int32_t card);

// What a form's SelectedCard means for this driver, for people: "card 2, served" or the
// refusal with what the component does about it (its readers give 0, its writers write nothing
// for an index outside 0 to 3; within 0 to 3 it reads the record, which no card fills).
std::string SelectedCardMeaning(std::int32_t card);

}  // namespace Tool
