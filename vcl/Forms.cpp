// Forms.cpp - the form's published-property table.
#include "vcl/Forms.h"

#include "vcl/TypInfo.h"

namespace Vcl {

// Ties the form's caption into the property tables: Caption is read straight from FCaption but
// written through SetCaption, and TForm's entry links to TCustomControl's.
const TPropInfo TForm::PublishedProperties[] = {
    {"Caption", StringType, ReadField<&TForm::FCaption>("FCaption"), WriteMethod<&TForm::SetCaption>("SetCaption"),
     NoIndex, NoDefault, true, 9},
};
const TClassInfo TForm::ClassInfo = {
    "TForm", &TCustomControl::ClassInfo, "Forms", 10, PublishedProperties, {}, &typeid(TForm), CreatorOf<TForm>(),
};

}  // namespace Vcl
