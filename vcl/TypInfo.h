// TypInfo.h - published-property tables.
// Each class's name, parent, unit and entries, and the code that reads and writes them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "vcl/Classes.h"
#include "platform/base/Result.h"

// Every class that the class library stores with a form carries a TClassInfo: its class name,
// its parent's table, its unit, the number of its published properties counting inherited
// ones, and its own entries in declaration order. Form storing and loading (FormStreams.h) and
// the designer's property editor are driven by these tables alone.
//
// An entry's reader and writer are each either a field of the object, read or stored directly,
// or an accessor method; an entry with an index passes it to both accessors as their first
// argument. The tables are plain constants, written with the helpers at the end of this file:
//
//   const Vcl::TPropInfo TMyClass::PublishedProperties[] = {
//       {"Level", Vcl::IntegerType, Vcl::ReadField<&TMyClass::FLevel>("FLevel"),
//        Vcl::WriteMethod<&TMyClass::SetLevel>("SetLevel"), Vcl::NoIndex, 0, true, 2},
//   };
//
// Written inside the class's scope (a static member's initializer), a table may name the
// class's protected and private fields.
namespace Vcl {

struct TClassInfo;

enum class TTypeKind : std::uint8_t {
  Boolean,  // one byte, false or true
  Integer,  // a signed integer within the type's MinValue to MaxValue
  Float,    // a double
  String,   // bytes
  Class,    // an object of the type's ClassType, stored through its own published properties
  Method,   // an event: a handler of the form, stored by its name
};

struct TTypeInfo {
  TTypeKind Kind;
  const char* Name;
  std::int64_t MinValue;          // Integer: the smallest value
  std::int64_t MaxValue;          // Integer: the largest value
  const TClassInfo* ClassType;    // Class: the object's table
};

inline constexpr TTypeInfo BooleanType{TTypeKind::Boolean, "Boolean", 0, 1, nullptr};
inline constexpr TTypeInfo IntegerType{TTypeKind::Integer, "Integer", std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), nullptr};
inline constexpr TTypeInfo SmallIntType{TTypeKind::Integer, "SmallInt", std::numeric_limits<std::int16_t>::min(),
                                        std::numeric_limits<std::int16_t>::max(), nullptr};
inline constexpr TTypeInfo DoubleType{TTypeKind::Float, "Double", 0, 0, nullptr};
inline constexpr TTypeInfo StringType{TTypeKind::String, "string", 0, 0, nullptr};
inline constexpr TTypeInfo NotifyEventType{TTypeKind::Method, "TNotifyEvent", 0, 0, nullptr};
// An integer type of another name, such as TCursor over SmallInt's range.
constexpr TTypeInfo NamedIntegerType(const char* name, const TTypeInfo& base) {
  return {TTypeKind::Integer, name, base.MinValue, base.MaxValue, nullptr};
}
// The type of a property that holds an object of the class `classInfo`.
constexpr TTypeInfo ClassType(const char* name, const TClassInfo* classInfo) {
  return {TTypeKind::Class, name, 0, 0, classInfo};
}

// What a reader gives and a writer takes: the alternative of the entry's kind (Integer as 64
// bits whatever its type's width; Class as the object, which may be null).
using TPropValue = std::variant<bool, std::int64_t, double, std::string, TPersistent*, TNotifyEvent>;

using TPropReadCode = TPropValue (*)(TObject& instance, std::int32_t index);
using TPropWriteCode = void (*)(TObject& instance, std::int32_t index, const TPropValue& value);

enum class TAccessKind : std::uint8_t {
  None,    // not readable, or not writable
  Field,   // a field of the object, reached directly
  Method,  // an accessor method
};

struct TPropReader {
  TAccessKind Kind;
  const char* Name;  // the field's or the method's name: "FActive", "GetOutPut"
  TPropReadCode Code;
};

struct TPropWriter {
  TAccessKind Kind;
  const char* Name;
  // Null where the entry names a writer that streaming never calls: a class-typed property is
  // loaded through the object its reader gives, never by replacing that object.
  TPropWriteCode Code;
};

// An entry without an index; a Boolean or integer entry without a default (always stored).
inline constexpr std::int32_t NoIndex = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t NoDefault = std::numeric_limits<std::int32_t>::min();

struct TPropInfo {
  const char* Name;      // as the designer shows it and stored forms hold it
  TTypeInfo Type;
  TPropReader Reader;
  TPropWriter Writer;
  std::int32_t Index;    // passed to both accessors ahead of the value; NoIndex for none
  std::int32_t Default;  // Boolean (0 or 1) and integer entries: the value not stored; NoDefault
  bool Stored;           // whether the property is stored at all
  std::int32_t Position; // among all published properties of the class, inherited ones first, from 0
};

// A published handler of a form: what a stored form names an event's handler by.
struct TMethodInfo {
  const char* Name;
  TNotifyEvent::TCode Code;
};

struct TClassInfo {
  const char* ClassName;
  const TClassInfo* Parent;  // null for the root of the tables, TPersistent
  const char* UnitName;
  std::int32_t PropCount;    // published properties, inherited ones included
  std::span<const TPropInfo> Properties;  // own entries, in declaration order
  std::span<const TMethodInfo> Methods;   // own published handlers (forms)
  const std::type_info* Type;             // the C++ class, to find an object's table
  // Makes a new component with that owner; null for classes that are not components.
  TComponent* (*Create)(TComponent* owner);
};

// ---- Looking up ------------------------------------------------------------------------------

// Whether `info` is `ancestor` or derives from it.
bool InheritsFrom(const TClassInfo& info, const TClassInfo& ancestor);
// The published property `name` (compared without regard to ASCII case) of the class or its
// ancestors; null when there is none.
const TPropInfo* FindPropInfo(const TClassInfo& info, std::string_view name);
// The published handler `name` of the class or its ancestors; null when there is none.
const TMethodInfo* FindMethod(const TClassInfo& info, std::string_view name);
// The published handler of the class or its ancestors whose code is `code`; null when none.
const TMethodInfo* FindMethodByCode(const TClassInfo& info, TNotifyEvent::TCode code);
// Every published property of the class, inherited ones first: entry i has position i.
std::vector<const TPropInfo*> AllProperties(const TClassInfo& info);
// Checks that a table agrees with itself and its ancestors: the count, each entry's position,
// no two entries of one name, every entry's code, and the tables of class-typed entries.
Platform::TStatus CheckClassInfo(const TClassInfo& info);

// ASCII names compared as the class library compares identifiers, without regard to case.
inline bool SameName(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  // Most names are written as their tables spell them.
  if (left == right) return true;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const char l = left[i] >= 'a' && left[i] <= 'z' ? static_cast<char>(left[i] - 32) : left[i];
    const char r = right[i] >= 'a' && right[i] <= 'z' ? static_cast<char>(right[i] - 32) : right[i];
    if (l != r) return false;
  }
  return true;
}

// ---- Writing tables ---------------------------------------------------------------------------

namespace Published {

template <typename>
struct TMemberTraits;
template <typename C, typename T>
struct TMemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <typename>
struct TMethodTraits;
template <typename C, typename R, typename... Arguments>
struct TMethodTraits<R (C::*)(Arguments...) const> {
  using Class = C;
  static constexpr std::size_t Arity = sizeof...(Arguments);
};
template <typename C, typename R, typename... Arguments>
struct TMethodTraits<R (C::*)(Arguments...)> {
  using Class = C;
  static constexpr std::size_t Arity = sizeof...(Arguments);
};

template <typename T>
TPropValue ToValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, TNotifyEvent>) {
    return value;
  } else if constexpr (std::is_pointer_v<T>) {
    return static_cast<TPersistent*>(value);
  } else {
    return static_cast<TPersistent*>(value.get());  // an owning pointer
  }
}

// The value as T; false, zero or empty when the value holds another kind (the stand-in's
// readers check every value against the entry before any writer runs).
template <typename T>
T FromValue(const TPropValue& value) {
  if constexpr (std::is_same_v<T, bool>) {
    const bool* held = std::get_if<bool>(&value);
    return held != nullptr && *held;
  } else if constexpr (std::is_integral_v<T>) {
    const std::int64_t* held = std::get_if<std::int64_t>(&value);
    return held != nullptr ? static_cast<T>(*held) : T{};
  } else if constexpr (std::is_floating_point_v<T>) {
    const double* held = std::get_if<double>(&value);
    return held != nullptr ? static_cast<T>(*held) : T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::string* held = std::get_if<std::string>(&value);
    return held != nullptr ? *held : std::string();
  } else {
    static_assert(std::is_same_v<T, TNotifyEvent>, "a writer takes a Boolean, an integer, a double, a string or an event");
    const TNotifyEvent* held = std::get_if<TNotifyEvent>(&value);
    return held != nullptr ? *held : TNotifyEvent();
  }
}

template <typename Parameter>
using TPlain = std::remove_cvref_t<Parameter>;

template <typename>
struct TSetterValue;
template <typename C, typename R, typename Value>
struct TSetterValue<R (C::*)(Value)> {
  using Type = TPlain<Value>;
};
template <typename C, typename R, typename Index, typename Value>
struct TSetterValue<R (C::*)(Index, Value)> {
  using Type = TPlain<Value>;
};

template <auto Field>
TPropValue ReadFieldCode(TObject& instance, std::int32_t /*index*/) {
  using Traits = TMemberTraits<decltype(Field)>;
  return ToValue(static_cast<typename Traits::Class&>(instance).*Field);
}

template <auto Field>
void WriteFieldCode(TObject& instance, std::int32_t /*index*/, const TPropValue& value) {
  using Traits = TMemberTraits<decltype(Field)>;
  static_cast<typename Traits::Class&>(instance).*Field = FromValue<typename Traits::Type>(value);
}

template <auto Getter>
TPropValue ReadMethodCode(TObject& instance, std::int32_t index) {
  using Traits = TMethodTraits<decltype(Getter)>;
  auto& object = static_cast<typename Traits::Class&>(instance);
  if constexpr (Traits::Arity == 1)
    return ToValue((object.*Getter)(index));
  else
    return ToValue((object.*Getter)());
}

template <auto Setter>
void WriteMethodCode(TObject& instance, std::int32_t index, const TPropValue& value) {
  using Traits = TMethodTraits<decltype(Setter)>;
  using Value = typename TSetterValue<decltype(Setter)>::Type;
  auto& object = static_cast<typename Traits::Class&>(instance);
  if constexpr (Traits::Arity == 2)
    (object.*Setter)(index, FromValue<Value>(value));
  else
    (object.*Setter)(FromValue<Value>(value));
}

template <typename T>
TComponent* CreateCode(TComponent* owner) {
  return new T(owner);
}

}  // namespace Published

// A reader that is the field `Field`, named `name`.
template <auto Field>
constexpr TPropReader ReadField(const char* name) {
  return {TAccessKind::Field, name, &Published::ReadFieldCode<Field>};
}
// A writer that stores into the field `Field` directly (a Boolean, integer, double, string or
// event field).
template <auto Field>
constexpr TPropWriter WriteField(const char* name) {
  return {TAccessKind::Field, name, &Published::WriteFieldCode<Field>};
}
// The writer of a class-typed property that is its field: named in the table, never called.
constexpr TPropWriter ObjectField(const char* name) { return {TAccessKind::Field, name, nullptr}; }
// A reader method: `T Get() const`, or `T Get(std::int32_t index) const` for an indexed entry.
template <auto Getter>
constexpr TPropReader ReadMethod(const char* name) {
  return {TAccessKind::Method, name, &Published::ReadMethodCode<Getter>};
}
// A writer method: `void Set(T)`, or `void Set(std::int32_t index, T)` for an indexed entry.
template <auto Setter>
constexpr TPropWriter WriteMethod(const char* name) {
  return {TAccessKind::Method, name, &Published::WriteMethodCode<Setter>};
}
// The published handler `Method` of the form class T, named `name`.
template <auto Method, typename T = typename Published::TMethodTraits<decltype(Method)>::Class>
constexpr TMethodInfo Handler(const char* name) {
  return {name, TNotifyEvent::CodeOf<Method, T>()};
}
// The constructor of a component class, for a table's Create.
template <typename T>
constexpr TComponent* (*CreatorOf())(TComponent*) {
  return &Published::CreateCode<T>;
}

}  // namespace Vcl
