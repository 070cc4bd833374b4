/* Dravik.h - C interface of the DRAVIK driver interface.
 * The shared block, exported variables and functions. */
#ifndef DRAVIK_H
#define DRAVIK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Applications that link the DLL (or shared object) define DRAVIK_DLL, so that the
 * exported variables are imported properly on Windows. */
#if defined(_WIN32) && defined(DRAVIK_DLL)
#define DRAVIK_API __declspec(dllimport)
#else
#define DRAVIK_API
#endif

/* Every exported function uses the C calling convention, on every target. */
#if defined(_WIN32)
#define DRAVIK_CALL __cdecl
#else
#define DRAVIK_CALL
#endif

#ifdef __cplusplus
#define DRAVIK_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define DRAVIK_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ------------------------------------------------------------------------------------------
 * The shared block.
 *
 * The driver owns one block of memory with the state of all four cards and shares it with
 * its clients. It is byte-packed and little-endian; every field lies at exactly the offset
 * given in its comment. Note that DigOutBits lies at an offset of 2 modulo 4: the block is
 * not aligned the way a compiler would lay it out.
 *
 * The driver changes the block at any moment. C++ code reads and writes it only through the
 * accessors of BlockAccess.h; C code should use volatile accesses of each field's width.
 * ------------------------------------------------------------------------------------------ */
#pragma pack(push, 1)

typedef struct TRTDHeader {
  uint8_t Reserved00[4]; /*  0: never touched */
  uint16_t Fscan;        /*  4: scans per second */
  uint16_t Mainsf;       /*  6: driver setting, only saved */
  int32_t State;         /*  8: driver state; activation is requested below 3 */
  uint16_t RunFlag;      /* 12: non-zero while acquisition runs */
  uint8_t Reserved14[2]; /* 14: never touched */
  uint32_t CallBack;     /* 16: value handed to the driver by SetCallBack */
  uint8_t Reserved20[16]; /* 20: never touched */
  uint16_t Signature;    /* 36: 9999 in a valid block */
  uint16_t NCards;       /* 38: driver setting, only saved */
} TRTDHeader;

typedef struct TRTDCard {
  uint16_t Port;           /*   0: base I/O port */
  uint8_t Reserved02[6];   /*   2: never touched */
  uint32_t ScanCount;      /*   8: scans counted; wraps */
  uint32_t PulseCount;     /*  12: pulses counted; wraps */
  uint8_t Reserved16[4];   /*  16: never touched */
  int16_t ADCounts[16];    /*  20: analog input counts, signed */
  uint32_t DigInBits;      /*  52: digital inputs 0 to 7 in bits 0 to 7 */
  uint8_t Reserved56[2];   /*  56: never touched */
  uint16_t DACounts[16];   /*  58: analog output counts, signed or unsigned by range code */
  uint32_t DigOutBits;     /*  90: digital outputs 0 to 15 in bits 0 to 15 */
  uint8_t Reserved94[6];   /*  94: never touched */
  uint16_t ActivateFlag;   /* 100: set to 1 after every activation request */
  uint8_t Reserved102[154]; /* 102: never touched */
} TRTDCard;

typedef struct TRTDBlock {
  TRTDHeader Header; /*  0 */
  TRTDCard Cards[4]; /* 40, 296, 552, 808 */
} TRTDBlock;

#pragma pack(pop)

DRAVIK_STATIC_ASSERT(sizeof(TRTDHeader) == 40, "TRTDHeader is 40 bytes");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, Reserved00) == 0, "Header.Reserved00");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, Fscan) == 4, "Header.Fscan");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, Mainsf) == 6, "Header.Mainsf");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, State) == 8, "Header.State");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, RunFlag) == 12, "Header.RunFlag");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, Reserved14) == 14, "Header.Reserved14");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, CallBack) == 16, "Header.CallBack");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, Reserved20) == 20, "Header.Reserved20");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, Signature) == 36, "Header.Signature");
DRAVIK_STATIC_ASSERT(offsetof(TRTDHeader, NCards) == 38, "Header.NCards");

DRAVIK_STATIC_ASSERT(sizeof(TRTDCard) == 256, "TRTDCard is 256 bytes");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, Port) == 0, "Card.Port");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, Reserved02) == 2, "Card.Reserved02");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, ScanCount) == 8, "Card.ScanCount");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, PulseCount) == 12, "Card.PulseCount");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, Reserved16) == 16, "Card.Reserved16");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, ADCounts) == 20, "Card.ADCounts");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, DigInBits) == 52, "Card.DigInBits");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, Reserved56) == 56, "Card.Reserved56");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, DACounts) == 58, "Card.DACounts");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, DigOutBits) == 90, "Card.DigOutBits");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, Reserved94) == 94, "Card.Reserved94");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, ActivateFlag) == 100, "Card.ActivateFlag");
DRAVIK_STATIC_ASSERT(offsetof(TRTDCard, Reserved102) == 102, "Card.Reserved102");

DRAVIK_STATIC_ASSERT(sizeof(TRTDBlock) == 40 + 4 * 256, "TRTDBlock is the header and four cards");
DRAVIK_STATIC_ASSERT(offsetof(TRTDBlock, Header) == 0, "Block.Header");
DRAVIK_STATIC_ASSERT(offsetof(TRTDBlock, Cards) == 40, "Block.Cards");

/* The value of Header.Signature in a valid block. */
#define DRAVIK_SIGNATURE 9999
/* hDravikVxd when the driver could not be opened. */
#define DRAVIK_INVALID_HANDLE 0xFFFFFFFFu

/* ------------------------------------------------------------------------------------------
 * Exported variables. All are zero when the library is loaded; Initialize sets them.
 * ------------------------------------------------------------------------------------------ */

/* Address of the shared block, or null when there is none. Replaced by every driver reply,
 * so take it afresh after each DravikActivate, DravikEnable or DravikUpdate. */
DRAVIK_API extern TRTDBlock* RTD;

/* The driver handle (32 bits on every target); DRAVIK_INVALID_HANDLE when no driver opened. */
DRAVIK_API extern uint32_t hDravikVxd;

/* Range code of every analog output, card-major: DACRanges[card][channel].
 * 0: -10 to +10 V (signed counts), 1: 0 to +10 V (unsigned), 2: -5 to +5 V (signed);
 * 3 to 255: no output range (SetDAVoltage writes nothing). */
DRAVIK_API extern uint8_t DACRanges[4][16];

/* One default output word per card; loaded and saved with the settings, used by applications. */
DRAVIK_API extern uint16_t DefOutput[4];

/* ------------------------------------------------------------------------------------------
 * Driver requests. Each sends one control request and returns the driver's status word,
 * 0 when the request failed or no driver is open. Every reply replaces RTD.
 * ------------------------------------------------------------------------------------------ */

/* Asks the driver to activate acquisition; afterwards, when there is a block, ActivateFlag
 * is 1 in all four card records. */
int32_t DRAVIK_CALL DravikActivate(void);
/* Enables (true) or disables (false) acquisition. */
int32_t DRAVIK_CALL DravikEnable(bool enable);
/* Asks the driver to update. */
int32_t DRAVIK_CALL DravikUpdate(void);
/* Stores a 32-bit value in Header.CallBack for the driver; nothing when there is no block. */
void DRAVIK_CALL SetCallBack(uint32_t value);

/* ------------------------------------------------------------------------------------------
 * Voltage conversion. Card 0 to 3 and channel 0 to 15 are the caller's to keep.
 * With RTD null the results are 0 and nothing is written. The results are the same to the
 * last bit in every rounding mode and x87 precision; the functions may raise the
 * floating-point inexact flag, and no other, and change no floating-point setting.
 * ------------------------------------------------------------------------------------------ */

/* Volts of analog input `channel` of `card` (-10 to +10 V). */
double DRAVIK_CALL ADVoltage(int32_t card, int32_t channel);
/* Volts of the count that analog output `channel` of `card` holds, by its range code. */
double DRAVIK_CALL DAVoltage(int32_t card, int32_t channel);
/* Converts volts by the channel's range code, stores the count and returns the count read
 * back. Volts outside the channel's span are limited to it; NaN writes nothing. */
uint16_t DRAVIK_CALL SetDAVoltage(int32_t card, int32_t channel, double volts);

/* ------------------------------------------------------------------------------------------
 * Settings store.
 * ------------------------------------------------------------------------------------------ */

/* Saves DACRanges, DefOutput and, when there is a block, Fscan, Mainsf, NCards and the four
 * ports under HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\DRAVIK. True when the key could be opened
 * and the values were kept; false when it could not, or when the store refused the values (on
 * POSIX: the registry file could not be replaced, as on a full or read-only disk). */
bool DRAVIK_CALL DravikSaveRegistry(void);

/* ------------------------------------------------------------------------------------------
 * Module entries. Every module built from these units (the shared library, an application)
 * exports them: Initialize runs the units' initializations in order (it opens the driver and
 * loads the settings), Finalize runs their finalizations in reverse (it closes the driver).
 * Call Initialize once before anything else and Finalize once at the end.
 * ------------------------------------------------------------------------------------------ */
void DRAVIK_CALL Initialize(void);
void DRAVIK_CALL Finalize(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAVIK_H */
