// FormWriter.cpp - a form and its components as form text.
// Through the published properties' readers.
#include <unordered_set>
#include <variant>

#include "vcl/ClassRegistry.h"
#include "vcl/form/FormStreams.h"
#include "vcl/TypInfo.h"

namespace Vcl {

namespace {

using FormText::TPropertyLine;
using FormText::TValueKind;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

// Objects that properties hold nest no deeper than a form may hold them.
constexpr std::size_t DeepestPath = 32;

bool HoldsKind(const TPropValue& value, TTypeKind kind) {
  // The alternative must match exactly: a reader that gives a bool for an Integer entry is
  // refused, with no conversion. A kind outside these cases gives false.
  switch (kind) {
    case TTypeKind::Boolean: return std::holds_alternative<bool>(value);
    case TTypeKind::Integer: return std::holds_alternative<std::int64_t>(value);
    case TTypeKind::Float: return std::holds_alternative<double>(value);
    case TTypeKind::String: return std::holds_alternative<std::string>(value);
    case TTypeKind::Class: return std::holds_alternative<TPersistent*>(value);
    case TTypeKind::Method: return std::holds_alternative<TNotifyEvent>(value);
  }
  return false;
}

// The key under which two names that differ only in case meet: "Edit1" and "EDIT1" both give
// "EDIT1". Only a to z change; other bytes, those of UTF-8 characters included, stay as they are.
std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

// Plain ranges rather than isalpha, so the answer does not hang on the locale, and a byte above
// 127 is no letter.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Whether a form's text can hold `name` as an object's name: an identifier other than the
// format's two words.
bool IsObjectName(const std::string& name) {
  // The words inherited and inline are refused too, since each can begin an object line just as
  // object does.
  if (name.empty() || !IsLetter(name[0]) || SameName(name, "object") || SameName(name, "end") ||
      SameName(name, "inherited") || SameName(name, "inline"))
    return false;
  // The first character has passed as a letter by now, so digits are let in here: "Card2" is a
  // name, "2Card" is not.
  for (const char c : name)
    if (!IsLetter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// An object without a name is stored without one.
TStatus CheckName(const std::string& name, const std::string& what) {
  if (!name.empty() && !IsObjectName(name))
    return TError(TErrorKind::Invalid, what + " is named \"" + FormText::Quote(name) + "\", which a form cannot hold: a name is a letter "
                                       "or \"_\", then letters, digits and \"_\"");
  return {};
}

// Stores one component per call of Component. The caller sends the matching EndObject, because the
// form's own end may come only after the components nested in it.
class TWriter {
public:
  TWriter(TComponent& root, const TClassInfo& rootClass, FormText::TFormSink& sink)
      : FRoot(root), FRootClass(rootClass), FSink(sink) {}

  // The component's object line and property lines, not its end.
  TStatus Component(TComponent& component, const TClassInfo& info) {
    FormText::TObjectHeader header;
    header.Name = component.GetName();
    header.ClassName = info.ClassName;
    KM_TRY(FSink.BeginObject(header));
    // Kept for Where, so that an error deep in a nested property still names its component.
    FComponentName = component.GetName();
    std::vector<std::string> path;
    return Properties(component, info, path);
  }

private:
  // Calls itself for an object held by a property. All levels share `path`, which holds the names
  // of the properties leading to `instance` and is empty for the component itself.
  TStatus Properties(TObject& instance, const TClassInfo& info, std::vector<std::string>& path) {
    for (const TPropInfo* entry : AllProperties(info)) {
      // A component's name is in its object line.
      if (path.empty() && entry->Position == 0 && SameName(entry->Name, "Name")) continue;
      if (!entry->Stored || entry->Reader.Code == nullptr) continue;
      const TTypeKind kind = entry->Type.Kind;
      // An object property needs no writer: loading changes the object its reader gives and never
      // replaces it.
      if (kind != TTypeKind::Class && entry->Writer.Code == nullptr) continue;
      const TPropValue value = entry->Reader.Code(instance, entry->Index);

      TPropertyLine line;
      line.Path = path;
      line.Path.push_back(entry->Name);
      // Must come before the switch, where std::get would throw on another alternative.
      if (!HoldsKind(value, kind))
        return TError(TErrorKind::Invalid, Where(line.Path) + ": the reader gives no value of type " + entry->Type.Name);
      switch (kind) {
        case TTypeKind::Boolean: {
          const bool held = std::get<bool>(value);
          // With a default of 1, true is left out and false is stored. NoDefault is ruled out
          // first, or the marker would itself be taken as a true or false default.
          if (entry->Default != NoDefault && held == (entry->Default != 0)) continue;
          line.Value = {TValueKind::Identifier, held ? "True" : "False", '\0', {}, {}, {}};
          break;
        }
        case TTypeKind::Integer: {
          const std::int64_t held = std::get<std::int64_t>(value);
          // NoDefault is a marker, not a value: an entry without a default stores every value,
          // the marker's own number included.
          if (entry->Default != NoDefault && held == entry->Default) continue;
          line.Value = {TValueKind::Integer, std::to_string(held), '\0', {}, {}, {}};
          break;
        }
        case TTypeKind::Float:
          // No comparison with the default here: -0.0 == 0.0 holds in C++, so one would lose the
          // sign.
          line.Value = {TValueKind::Float, FormText::FormatDouble(std::get<double>(value)), '\0', {}, {}, {}};
          break;
        case TTypeKind::String: {
          const std::string& held = std::get<std::string>(value);
          if (held.empty()) continue;
          line.Value = {TValueKind::String, held, '\0', {}, {}, {}};
          break;
        }
        case TTypeKind::Method: {
          const TNotifyEvent& handler = std::get<TNotifyEvent>(value);
          if (!handler.Assigned()) continue;
          // A form holds only the handler's name, which loading looks up in the form. So the code
          // must be a published method of the form's class, and the data must be this very form:
          // another instance of the same class is refused.
          const TMethodInfo* method = FindMethodByCode(FRootClass, handler.Code());
          if (method == nullptr || handler.Data() != TNotifyEvent::DataOf(static_cast<TObject*>(&FRoot)))
            return TError(TErrorKind::Invalid, Where(line.Path) + ": the handler is not one of the form's (" +
                                                   FRootClass.ClassName + ") published handlers");
          line.Value = {TValueKind::Identifier, method->Name, '\0', {}, {}, {}};
          break;
        }
        case TTypeKind::Class: {
          TPersistent* held = std::get<TPersistent*>(value);
          // The entry's declared class supplies the property table, so what a descendant class
          // adds to the held object is not stored.
          if (held == nullptr || entry->Type.ClassType == nullptr) continue;
          // With 30 names in `path` this one makes 31, and a property below it gives a line of 32
          // parts, the most allowed. With 31 it is refused. The limit also ends the recursion when
          // objects hold each other in a circle.
          if (path.size() + 1 >= DeepestPath)
            return TError(TErrorKind::Limit, Where(line.Path) + ": objects in properties nest too deeply");
          path.push_back(entry->Name);
          KM_TRY(Properties(*held, *entry->Type.ClassType, path));
          path.pop_back();
          // The object gets no line of its own; the call above has sent its properties.
          continue;
        }
      }
      KM_TRY(FSink.Property(line));
    }
    return {};
  }

  // Gives, for example, "KM22081.AnalogOut.Output01".
  std::string Where(const std::vector<std::string>& path) const {
    std::string text = FComponentName;
    for (const std::string& part : path) text += "." + part;
    return text;
  }

  TComponent& FRoot;
  const TClassInfo& FRootClass;
  FormText::TFormSink& FSink;
  std::string FComponentName;
};

}  // namespace

// Names and classes are checked up front, but a reader's value, a handler, the nesting depth or
// the sink can still fail after lines have gone out. What the sink got before an error is not a
// whole form.
TStatus WriteForm(TComponent& root, FormText::TFormSink& sink) {
  const TClassInfo* rootClass = FindClassOf(root);
  if (rootClass == nullptr)
    return TError(TErrorKind::NotFound, "the class of form " + FormText::Quote(root.GetName()) + " is not registered");
  KM_TRY(CheckName(root.GetName(), "the form"));
  // Every component is checked before the first line goes out.
  std::unordered_set<std::string> names;
  // The form shares one set of names with its components. Objects without a name stay out of it,
  // so there may be several.
  if (!root.GetName().empty()) names.insert(UpperName(root.GetName()));
  for (int i = 0; i < root.GetComponentCount(); ++i) {
    TComponent& component = *root.GetComponent(i);
    if (FindClassOf(component) == nullptr)
      return TError(TErrorKind::NotFound,
                    "the class of component " + FormText::Quote(component.GetName()) + " is not registered");
    KM_TRY(CheckName(component.GetName(), "component " + std::to_string(i) + " of the form"));
    if (!component.GetName().empty() && !names.insert(UpperName(component.GetName())).second)
      return TError(TErrorKind::Invalid, "two objects of the form are named " + FormText::Quote(component.GetName()));
  }
  names.clear();
  TWriter writer(root, *rootClass, sink);
  // Leaves the form's object open, so that the components below land inside it; the last EndObject
  // closes it.
  KM_TRY(writer.Component(root, *rootClass));
  // Only components that the form itself owns are stored; what they own in turn is not visited.
  for (int i = 0; i < root.GetComponentCount(); ++i) {
    TComponent& component = *root.GetComponent(i);
    // Dereferenced without a test because the first loop has found a class for each component. The
    // form's list of components must therefore not change while it is being stored.
    KM_TRY(writer.Component(component, *FindClassOf(component)));
    KM_TRY(sink.EndObject());
  }
  return sink.EndObject();
}

TResult<std::string> WriteForm(TComponent& root, FormText::TFormat format) {
  // Declared before the writers, which append to it by reference. On an error the part already
  // written is dropped and only the error is returned.
  std::string out;
  if (format == FormText::TFormat::Binary) {
    FormText::TBinaryWriter writer(out);
    KM_TRY(WriteForm(root, writer));
  } else {
    FormText::TTextWriter writer(out);
    KM_TRY(WriteForm(root, writer));
  }
  return out;
}

TResult<std::string> WriteFormText(TComponent& root) { return WriteForm(root, FormText::TFormat::Text); }

}  // namespace Vcl
