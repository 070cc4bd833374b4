/* CInterface.c - proves that Dravik.h serves C programs.
 * The layout and every exported name from C. */
#include "Dravik.h"

/* Returns the number of the first layout fact that does not hold in C, 0 when all hold. */
int KmCheckLayoutFromC(void) {
  if (sizeof(TRTDBlock) != 1064) return 1;
  if (offsetof(TRTDBlock, Cards[1].DigOutBits) != 386) return 2;
  if (offsetof(TRTDBlock, Cards[3].ActivateFlag) != 908) return 3;
  if (sizeof DACRanges != 64 || sizeof DefOutput != 8 || sizeof hDravikVxd != 4) return 4;
  return 0;
}

/* Every exported function, reached from C (resolving them proves the names and linkage). */
typedef void (*KmFunction)(void);
KmFunction KmExportedFunctionsFromC(int index) {
  switch (index) {
    case 0: return (KmFunction)&DravikActivate;
    case 1: return (KmFunction)&DravikEnable;
    case 2: return (KmFunction)&DravikUpdate;
    case 3: return (KmFunction)&SetCallBack;
    case 4: return (KmFunction)&Initialize;
    case 5: return (KmFunction)&Finalize;
    default: return 0;
  }
}
