// ClassTables.cpp - the published-property tables of the class library's own classes.
// TPersistent, TComponent and the controls.
#include "vcl/Controls.h"
#include "vcl/TypInfo.h"

namespace Vcl {

namespace {
// The class library's cursor type: SmallInt's range under its own name.
constexpr TTypeInfo CursorType = NamedIntegerType("TCursor", SmallIntType);
constexpr TTypeInfo HelpContextType = NamedIntegerType("THelpContext", IntegerType);
}  // namespace

const TClassInfo TPersistent::ClassInfo = {
    "TPersistent", nullptr, "Classes", 0, {}, {}, &typeid(TPersistent), nullptr,
};

// The name is stored in the object's line of a form, not as a property line; the tag only
// when it is not 0.
const TPropInfo TComponent::PublishedProperties[] = {
    {"Name", StringType, ReadField<&TComponent::FName>("FName"), WriteMethod<&TComponent::SetName>("SetName"), NoIndex,
     NoDefault, true, 0},
    {"Tag", IntegerType, ReadField<&TComponent::FTag>("FTag"), WriteMethod<&TComponent::SetTag>("SetTag"), NoIndex, 0,
     true, 1},
};
const TClassInfo TComponent::ClassInfo = {
    "TComponent", &TPersistent::ClassInfo, "Classes", 2, PublishedProperties, {}, &typeid(TComponent),
    CreatorOf<TComponent>(),
};

// Place and size are always stored; the cursor, the hint and the help context when they are
// not the class library's defaults.
const TPropInfo TControl::PublishedProperties[] = {
    {"Left", IntegerType, ReadField<&TControl::FLeft>("FLeft"), WriteMethod<&TControl::SetLeft>("SetLeft"), NoIndex,
     NoDefault, true, 2},
    {"Top", IntegerType, ReadField<&TControl::FTop>("FTop"), WriteMethod<&TControl::SetTop>("SetTop"), NoIndex,
     NoDefault, true, 3},
    {"Width", IntegerType, ReadField<&TControl::FWidth>("FWidth"), WriteMethod<&TControl::SetWidth>("SetWidth"),
     NoIndex, NoDefault, true, 4},
    {"Height", IntegerType, ReadField<&TControl::FHeight>("FHeight"), WriteMethod<&TControl::SetHeight>("SetHeight"),
     NoIndex, NoDefault, true, 5},
    {"Cursor", CursorType, ReadField<&TControl::FCursor>("FCursor"), WriteMethod<&TControl::SetCursor>("SetCursor"),
     NoIndex, crDefault, true, 6},
    {"Hint", StringType, ReadField<&TControl::FHint>("FHint"), WriteMethod<&TControl::SetHint>("SetHint"), NoIndex,
     NoDefault, true, 7},
    {"HelpContext", HelpContextType, ReadField<&TControl::FHelpContext>("FHelpContext"),
     WriteMethod<&TControl::SetHelpContext>("SetHelpContext"), NoIndex, 0, true, 8},
};
const TClassInfo TControl::ClassInfo = {
    "TControl", &TComponent::ClassInfo, "Controls", 9, PublishedProperties, {}, &typeid(TControl),
    CreatorOf<TControl>(),
};

const TClassInfo TWinControl::ClassInfo = {
    "TWinControl", &TControl::ClassInfo, "Controls", 9, {}, {}, &typeid(TWinControl), CreatorOf<TWinControl>(),
};

const TClassInfo TCustomControl::ClassInfo = {
    "TCustomControl", &TWinControl::ClassInfo, "Controls", 9, {}, {}, &typeid(TCustomControl),
    CreatorOf<TCustomControl>(),
};

}  // namespace Vcl
