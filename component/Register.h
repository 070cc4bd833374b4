// Register.h - unit KM2208's registration procedure.
// Which the form designer calls once it has loaded the package.
#pragma once

#include "Dravik.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offers TKM2208 on the palette page "Corvane": exactly one call of the class library's
 * RegisterComponents, and nothing else is registered. A second call registers nothing and is
 * reported by the class library, as every registration of a class registered already. */
void DRAVIK_CALL Register(void);

#ifdef __cplusplus
}
#endif
