// TypInfo.cpp - looking up published properties and handlers in the class tables.
// And checking a table.
#include "vcl/TypInfo.h"

#include <set>

namespace Vcl {

namespace {

// Only ASCII letters change, without regard to locale: 'a' (97) becomes 'A' (65). Other bytes stay
// as they are.
char Upper(char character) { return character >= 'a' && character <= 'z' ? static_cast<char>(character - 32) : character; }

std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& character : upper) character = Upper(character);
  return upper;
}

// The table nesting of class-typed entries is the tables' own; this bounds a table that holds
// itself.
constexpr int DeepestClassNesting = 16;

// Checks one class's own table and, through its class-typed entries, the tables nested in it. The
// first broken rule is returned. CheckClassInfo does the walk over the ancestors.
Platform::TStatus Check(const TClassInfo& info, int depth) {
  using Platform::TError;
  using Platform::TErrorKind;
  // Messages need a name even when the table has none, and a std::string must not be built from
  // null.
  const std::string className = info.ClassName != nullptr ? info.ClassName : "(unnamed)";
  // The outermost table has depth 0, so depths up to 16 pass and 17 is refused. This ends the
  // recursion for a class that has a property of its own type.
  if (depth > DeepestClassNesting)
    return TError(TErrorKind::Limit, className + ": class-typed properties nest too deeply");
  if (info.ClassName == nullptr || info.UnitName == nullptr)
    return TError(TErrorKind::Invalid, className + ": the table has no class name or no unit name");
  // PropCount includes the inherited entries: a parent with 5 and 3 own entries must give 8.
  const std::int32_t inherited = info.Parent != nullptr ? info.Parent->PropCount : 0;
  if (info.PropCount != inherited + static_cast<std::int32_t>(info.Properties.size()))
    return TError(TErrorKind::Invalid, className + ": PropCount " + std::to_string(info.PropCount) + " is not " +
                                           std::to_string(inherited) + " inherited and " +
                                           std::to_string(info.Properties.size()) + " own");
  // Holds names in upper case, so "Caption" and "CAPTION" clash. Inherited entries are included,
  // so a class may not repeat an ancestor's property name.
  std::set<std::string> names;
  for (const TPropInfo* inheritedEntry : AllProperties(info)) {
    // The list covers this class's own entries too, so the loop below can build its messages from
    // entry.Name without meeting null.
    if (inheritedEntry->Name == nullptr) return TError(TErrorKind::Invalid, className + ": an entry has no name");
    if (!names.insert(UpperName(inheritedEntry->Name)).second)
      return TError(TErrorKind::Invalid, className + ": two entries are named " + inheritedEntry->Name);
  }
  // Own entries are numbered on from the inherited ones, without gaps: with 5 inherited, they must
  // stand at 5, 6 and 7 in table order.
  std::int32_t position = inherited;
  for (const TPropInfo& entry : info.Properties) {
    const std::string where = className + "." + entry.Name;
    if (entry.Position != position)
      return TError(TErrorKind::Invalid, where + ": position " + std::to_string(entry.Position) + ", expected " +
                                             std::to_string(position));
    ++position;
    // Comparing the two conditions refuses either mismatch: a kind without code, or code without a
    // kind.
    if ((entry.Reader.Kind == TAccessKind::None) != (entry.Reader.Code == nullptr))
      return TError(TErrorKind::Invalid, where + ": the reader's kind and code disagree");
    // Class-typed entries follow other rules: they must have no writer code but need a class
    // table, which is then checked in its turn.
    const bool objectEntry = entry.Type.Kind == TTypeKind::Class;
    if (objectEntry && entry.Writer.Code != nullptr)
      return TError(TErrorKind::Invalid, where + ": a class-typed entry is loaded through its object, not written");
    if (!objectEntry && (entry.Writer.Kind == TAccessKind::None) != (entry.Writer.Code == nullptr))
      return TError(TErrorKind::Invalid, where + ": the writer's kind and code disagree");
    const bool ordinal = entry.Type.Kind == TTypeKind::Boolean || entry.Type.Kind == TTypeKind::Integer;
    if (entry.Default != NoDefault && !ordinal)
      return TError(TErrorKind::Invalid, where + ": only Boolean and integer entries have a default");
    // NoDefault is a marker and not a value, so it is left out of the range check. Both bounds
    // belong to the range: with 0 to 10, a default of 10 passes and 11 does not.
    if (entry.Default != NoDefault && (entry.Default < entry.Type.MinValue || entry.Default > entry.Type.MaxValue))
      return TError(TErrorKind::Invalid, where + ": the default lies outside the type");
    if (objectEntry) {
      if (entry.Type.ClassType == nullptr) return TError(TErrorKind::Invalid, where + ": no table for the class");
      if (Platform::TStatus nested = Check(*entry.Type.ClassType, depth + 1); !nested) return nested;
    }
  }
  return {};
}

}  // namespace

// Classes are compared by the address of their table, not by name, so each class must have one
// table. A class counts as inheriting from itself.
bool InheritsFrom(const TClassInfo& info, const TClassInfo& ancestor) {
  for (const TClassInfo* current = &info; current != nullptr; current = current->Parent)
    if (current == &ancestor) return true;
  return false;
}

// Searches from the class itself up to its root, so an entry of the derived class is found before
// one of the same name in an ancestor. The result points into the class table; null means no
// match.
const TPropInfo* FindPropInfo(const TClassInfo& info, std::string_view name) {
  for (const TClassInfo* current = &info; current != nullptr; current = current->Parent)
    for (const TPropInfo& entry : current->Properties)
      if (SameName(entry.Name, name)) return &entry;
  return nullptr;
}

// Takes the same path as FindPropInfo, over the handlers: the nearest class wins.
const TMethodInfo* FindMethod(const TClassInfo& info, std::string_view name) {
  for (const TClassInfo* current = &info; current != nullptr; current = current->Parent)
    for (const TMethodInfo& method : current->Methods)
      if (SameName(method.Name, name)) return &method;
  return nullptr;
}

// The reverse of FindMethod, from a handler's code to its entry. If several entries share the
// code, the first in the nearest class is returned.
const TMethodInfo* FindMethodByCode(const TClassInfo& info, TNotifyEvent::TCode code) {
  // No code means no handler, so null must not match a table entry whose Code is null.
  if (code == nullptr) return nullptr;
  for (const TClassInfo* current = &info; current != nullptr; current = current->Parent)
    for (const TMethodInfo& method : current->Methods)
      if (method.Code == code) return &method;
  return nullptr;
}

// Lists the root's entries first and the class's own last, each class in table order. That is the
// order of Position in tables that pass Check.
std::vector<const TPropInfo*> AllProperties(const TClassInfo& info) {
  std::vector<const TClassInfo*> chain;
  // The bound ends the walk if the parent links form a loop. The test runs before each push, so at
  // most 65 classes are taken (sizes 0 to 64 pass).
  for (const TClassInfo* current = &info; current != nullptr && chain.size() <= DeepestClassNesting * 4;
       current = current->Parent)
    chain.push_back(current);
  std::vector<const TPropInfo*> entries;
  // The chain was gathered from the class upwards, so it is read backwards to put the ancestors
  // first.
  for (auto current = chain.rbegin(); current != chain.rend(); ++current)
    for (const TPropInfo& entry : (*current)->Properties) entries.push_back(&entry);
  return entries;
}

// Checks the class and then each ancestor, each starting at nesting depth 0, and returns the first
// error. Ancestors need their own pass because Check compares a parent's PropCount but does not
// verify the parent's table.
Platform::TStatus CheckClassInfo(const TClassInfo& info) {
  for (const TClassInfo* current = &info; current != nullptr; current = current->Parent)
    if (Platform::TStatus checked = Check(*current, 0); !checked) return checked;
  return {};
}

}  // namespace Vcl
