// KM2208Properties.cpp - the published-property tables of TAnalogOut, TDigitalOut and TKM2208.
// What the designer shows, stores and loads.
#include "KM2208.h"
#include "vcl/TypInfo.h"

// Plain constant tables. Each entry reads: name, type, reader, writer, index (passed to both
// accessors ahead of the value), default (the value not stored), stored, position. Storing and
// loading are the class library's (FormStreams.h), driven by these tables alone: a form is
// loaded by calling these writers in the stored order, and nothing else of the unit runs.
namespace KM2208 {

using Vcl::BooleanType;
using Vcl::DoubleType;
using Vcl::NoDefault;
using Vcl::NoIndex;
using Vcl::ReadField;
using Vcl::ReadMethod;
using Vcl::WriteField;
using Vcl::WriteMethod;

// Channel index k - 1 is Output0k: Output01 is channel 0, Output16 channel 15. No default: every
// output is stored, the value last written through the set (its cache).
const Vcl::TPropInfo TAnalogOut::PublishedProperties[] = {
    {"Output01", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 0, NoDefault, true, 0},
    {"Output02", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 1, NoDefault, true, 1},
    {"Output03", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 2, NoDefault, true, 2},
    {"Output04", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 3, NoDefault, true, 3},
    {"Output05", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 4, NoDefault, true, 4},
    {"Output06", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 5, NoDefault, true, 5},
    {"Output07", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 6, NoDefault, true, 6},
    {"Output08", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 7, NoDefault, true, 7},
    {"Output09", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 8, NoDefault, true, 8},
    {"Output10", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 9, NoDefault, true, 9},
    {"Output11", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 10, NoDefault, true, 10},
    {"Output12", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 11, NoDefault, true, 11},
    {"Output13", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 12, NoDefault, true, 12},
    {"Output14", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 13, NoDefault, true, 13},
    {"Output15", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 14, NoDefault, true, 14},
    {"Output16", DoubleType, ReadMethod<&TAnalogOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TAnalogOut::SetOutput>("SetOutput"), 15, NoDefault, true, 15},
};
const Vcl::TClassInfo TAnalogOut::ClassInfo = {
    "TAnalogOut", &Vcl::TPersistent::ClassInfo, "KM2208", 16, PublishedProperties, {}, &typeid(TAnalogOut), nullptr,
};

const Vcl::TPropInfo TDigitalOut::PublishedProperties[] = {
    {"Output01", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 0, NoDefault, true, 0},
    {"Output02", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 1, NoDefault, true, 1},
    {"Output03", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 2, NoDefault, true, 2},
    {"Output04", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 3, NoDefault, true, 3},
    {"Output05", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 4, NoDefault, true, 4},
    {"Output06", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 5, NoDefault, true, 5},
    {"Output07", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 6, NoDefault, true, 6},
    {"Output08", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 7, NoDefault, true, 7},
    {"Output09", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 8, NoDefault, true, 8},
    {"Output10", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 9, NoDefault, true, 9},
    {"Output11", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 10, NoDefault, true, 10},
    {"Output12", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 11, NoDefault, true, 11},
    {"Output13", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 12, NoDefault, true, 12},
    {"Output14", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 13, NoDefault, true, 13},
    {"Output15", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 14, NoDefault, true, 14},
    {"Output16", BooleanType, ReadMethod<&TDigitalOut::GetOutPut>("GetOutPut"),
     WriteMethod<&TDigitalOut::SetOutput>("SetOutput"), 15, NoDefault, true, 15},
};
const Vcl::TClassInfo TDigitalOut::ClassInfo = {
    "TDigitalOut", &Vcl::TPersistent::ClassInfo, "KM2208", 16, PublishedProperties, {}, &typeid(TDigitalOut), nullptr,
};

// After the nine that the class library publishes for every control (positions 0 to 8).
// AnalogOut and DigitalOut name their fields as writers, which loading never calls: a form
// loads their outputs through the sets the component owns. OnActivate is a direct store of its
// field. Visible, which the controls do not publish, is the class library's field and setter,
// stored only when it is False.
const Vcl::TPropInfo TKM2208::PublishedProperties[] = {
    {"Active", BooleanType, ReadField<&TKM2208::FActive>("FActive"), WriteMethod<&TKM2208::SetActive>("SetActive"),
     NoIndex, NoDefault, true, 9},
    {"SelectedCard", Vcl::IntegerType, ReadField<&TKM2208::FSelectedCard>("FSelectedCard"),
     WriteMethod<&TKM2208::SelectCard>("SelectCard"), NoIndex, NoDefault, true, 10},
    {"AnalogOut", Vcl::ClassType("TAnalogOut", &TAnalogOut::ClassInfo), ReadField<&TKM2208::FAnalogOut>("FAnalogOut"),
     Vcl::ObjectField("FAnalogOut"), NoIndex, NoDefault, true, 11},
    {"DigitalOut", Vcl::ClassType("TDigitalOut", &TDigitalOut::ClassInfo),
     ReadField<&TKM2208::FDigitalOut>("FDigitalOut"), Vcl::ObjectField("FDigitalOut"), NoIndex, NoDefault, true, 12},
    {"OnActivate", Vcl::NotifyEventType, ReadField<&TKM2208::FOnActivate>("FOnActivate"),
     WriteField<&TKM2208::FOnActivate>("FOnActivate"), NoIndex, NoDefault, true, 13},
    {"Visible", BooleanType, ReadField<&TKM2208::FVisible>("FVisible"), WriteMethod<&TKM2208::SetVisible>("SetVisible"),
     NoIndex, 1, true, 14},
};
const Vcl::TClassInfo TKM2208::ClassInfo = {
    "TKM2208", &Vcl::TCustomControl::ClassInfo, "KM2208", 15, PublishedProperties, {}, &typeid(TKM2208),
    Vcl::CreatorOf<TKM2208>(),
};

}  // namespace KM2208
