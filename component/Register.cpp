// Register.cpp - unit KM2208's registration: TKM2208 on the palette page "Corvane".
#include "Register.h"

#include "KM2208.h"
#include "vcl/ClassRegistry.h"

extern "C" void DRAVIK_CALL Register(void) { Vcl::RegisterComponents("Corvane", {&KM2208::TKM2208::ClassInfo}); }
